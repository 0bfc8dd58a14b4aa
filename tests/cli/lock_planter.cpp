// Plants an event under the device lock's mutex name, in the Global
// namespace (else the session's), as another user's object of another kind
// would sit there; says "planted" and keeps it until its standard input
// ends. TERVANE_LOCK_DIR names the test's lock, as for the programs.
#include <windows.h>

#include <cstdio>
#include <string>

#include "device_lock.h"

int main() {
    HANDLE planted = nullptr;
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        const std::wstring name = space + tervane::device_lock::lockObjectName();
        planted = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (planted != nullptr)
            break;
    }
    if (planted == nullptr) {
        std::fprintf(stderr, "lock_planter: no event made (error %lu)\n", GetLastError());
        return 1;
    }
    std::puts("planted");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    CloseHandle(planted);
    return 0;
}
