// The calling thread's last error code, as Windows numbers them. On Windows
// it is the system's own (SetLastError / GetLastError), so engine code that
// reads GetLastError after a virtual-bus call sees the same value; elsewhere
// a thread-local copy.
#pragma once

#include <cstdint>

namespace kvtapp::hid {

void setSystemLastError(std::uint32_t code);
std::uint32_t systemLastError();

// The system message of an error code as Windows words it, cut at the first
// carriage return, in a malloc'ed buffer (free with std::free). Used by the
// backends that have no FormatMessageW of their own. Never null.
wchar_t* errorTextFromTable(std::uint32_t code);

}  // namespace kvtapp::hid
