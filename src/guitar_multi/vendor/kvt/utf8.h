// UTF-16 to UTF-8 for paths handed to the library as 8-bit text.
#pragma once

#include <string>
#include <string_view>

namespace tervane::kvt {

// A code unit that has no UTF-8 form (an unpaired surrogate) becomes U+FFFD,
// so the result is always valid UTF-8.
std::string utf8FromUtf16(std::u16string_view text);

}  // namespace tervane::kvt
