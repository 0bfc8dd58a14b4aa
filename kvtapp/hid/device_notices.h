// Windows device-interface notices for HID interfaces, one registration per
// window, always in the wide form: every notice the library asks for carries
// a DEV_BROADCAST_DEVICEINTERFACE_W, which is how the watcher reads them.
#pragma once

namespace kvtapp::hid {

// Registers `window` (an HWND) for HID interface arrivals and removals.
// Returns true when this call registered it; false for a null window, one
// registered before (a second registration would deliver every notice
// twice), or a registration the system refused. Windows only.
bool registerDeviceNotices(void* window);

}  // namespace kvtapp::hid
