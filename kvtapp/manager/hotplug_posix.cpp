// Without Windows there are no window notices; simulated devices reach the
// watcher through the virtual bus (hotplug_watcher.cpp).
#include "manager/hotplug.h"

namespace kvtapp::manager::platform {

void startNotices(void*) {}
bool noticesRunning() {
    return false;
}

}  // namespace kvtapp::manager::platform
