#include <windows.h>

#include <atomic>

#include "module/module.h"

namespace kvtapp {
namespace {

std::atomic<bool> g_pinned{false};

}  // namespace

void pinModule() {
    if (g_pinned.load())
        return;
    // The module that holds this function is the library itself.
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&pinModule), &self))
        g_pinned = true;
}

bool modulePinned() {
    return g_pinned.load();
}

}  // namespace kvtapp
