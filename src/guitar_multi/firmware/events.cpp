#include "events.h"

#include <cmath>
#include <string>

#include "vendor_library.h"

namespace tervane::firmware {
namespace {

void emitTwice(shell::Shell& shell, const Variant& variant, std::string_view topic,
               const nlohmann::json& payload) {
    for (const std::string_view platform : {variant.identifier, variant.kind}) {
        const std::string name = "guitar_" + std::string(platform) + ":" + std::string(topic);
        if (!shell.emit(name, payload))
            kvt::fatal("Failed to emit event " + name);
    }
}

}  // namespace

double roundProgress(double percent) {
    // std::round rounds halves away from zero.
    return std::round(percent * 100.0) / 100.0;
}

void emitStatus(shell::Shell& shell, const Variant& variant, std::string_view status) {
    emitTwice(shell, variant, "status", std::string(status));
}

void emitProgress(shell::Shell& shell, const Variant& variant, double percent) {
    emitTwice(shell, variant, "update_progress", roundProgress(percent));
}

}  // namespace tervane::firmware
