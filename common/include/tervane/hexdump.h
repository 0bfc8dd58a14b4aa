#pragma once

#include <cstddef>
#include <string>

namespace tervane {

// Every byte as two lower-case hex digits followed by one space, or by three
// spaces after each tenth byte (positions 9, 19, 29, ...). The last byte keeps
// its separator. This is the layout of the library's report log lines.
std::string formatHexDump(const void* bytes, std::size_t count);

// The value of one hex digit (either case), or -1.
int hexDigitValue(char c);

}  // namespace tervane
