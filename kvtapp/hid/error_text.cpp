// The few system messages the virtual and Linux backends produce, worded as
// Windows words them (English, the text before FormatMessage's "\r\n").
#include <cstdlib>
#include <cwchar>
#include <string>

#include "hid/backend.h"
#include "hid/os_error.h"

namespace kvtapp::hid {

namespace {

// Codes without an entry still give a readable line with the number in it: 9999 becomes "Unknown
// error 9999." Code 0 has its own text, so formatting when no error is set does not read as a
// failure.
std::wstring messageOf(std::uint32_t code) {
    namespace e = win_error;
    switch (code) {
        case 0:
            return L"The operation completed successfully.";
        case e::kInvalidFunction:
            return L"Incorrect function.";
        case e::kFileNotFound:
            return L"The system cannot find the file specified.";
        case e::kAccessDenied:
            return L"Access is denied.";
        case e::kInvalidHandle:
            return L"The handle is invalid.";
        case e::kGenFailure:
            return L"A device attached to the system is not functioning.";
        case e::kInvalidParameter:
            return L"The parameter is incorrect.";
        case e::kOperationAborted:
            return L"The I/O operation has been aborted because of either a thread exit or an "
                   L"application request.";
        case e::kIoPending:
            return L"Overlapped I/O operation is in progress.";
        case e::kDeviceNotConnected:
            return L"The device is not connected.";
        case e::kTimeout:
            return L"This operation returned because the timeout period expired.";
        case e::kInvalidUserBuffer:
            return L"The supplied user buffer is not valid for the requested operation.";
        default:
            return L"Unknown error " + std::to_wstring(code) + L".";
    }
}

}  // namespace

// The caller owns the returned block and must release it with std::free. It is a writable copy, so
// a caller may cut it in place. Null means the allocation failed, so callers must accept a missing
// text.
wchar_t* errorTextFromTable(std::uint32_t code) {
    const std::wstring text = messageOf(code);
    // The extra element holds the terminator, and malloc counts bytes: "Access is denied." has 17
    // characters, so 18 elements, which is 72 bytes where wchar_t takes four.
    auto* out = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    if (out)
        std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace kvtapp::hid
