#include "module/module.h"

namespace kvtapp {

// The shared library is linked with -z nodelete (kvtapp/CMakeLists.txt).
void pinModule() {}

bool modulePinned() {
    return false;
}

}  // namespace kvtapp
