// The process search path ("PATH") as the binding rewrites it: a pure
// function, so its rules are tested on every platform.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervane::kvt {

// Splits at every ';' outside double quotes and drops the quote characters.
// An empty value yields one empty entry.
std::vector<std::wstring> splitSearchPath(std::wstring_view value);

// Joins with ';', enclosing an entry that contains ';' in double quotes.
// Nothing when an entry contains a double quote: it cannot be written back.
std::optional<std::wstring> joinSearchPath(std::span<const std::wstring> entries);

// The value with dir as its first entry; an absent variable counts as empty.
// Nothing when the result cannot be joined.
std::optional<std::wstring> prependToSearchPath(std::optional<std::wstring_view> current,
                                                std::wstring_view dir);

}  // namespace tervane::kvt
