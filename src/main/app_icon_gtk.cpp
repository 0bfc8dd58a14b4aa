/*
 * Decodes the PNG linked into the program and returns a pixbuf the caller must unref, or null
 * after logging the failure.
 */
#include "app_icon_gtk.h"

#include <cstdint>

#include "logger.h"

extern "C" const std::uint8_t tervane_app_icon_png[];
extern "C" const std::uint8_t tervane_app_icon_png_end[];

namespace tervane::window {

GdkPixbuf* appIcon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader)
        return nullptr;
    GError* error = nullptr;
    GdkPixbuf* icon = nullptr;
    // The two symbols mark the start and end of the image, so their distance is its length.
    const auto size = static_cast<gsize>(tervane_app_icon_png_end - tervane_app_icon_png);
    if (gdk_pixbuf_loader_write(loader, tervane_app_icon_png, size, &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns its pixbuf; this reference keeps it alive past the unref below.
        if (icon)
            g_object_ref(icon);
    } else {
        logging::Logger("ui::shell")
            .error("cannot decode the program icon",
                   {{"error", error ? error->message : "unknown"}});
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace tervane::window
