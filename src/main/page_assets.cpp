/*
 * Maps a page path to a MIME type by looking up its extension in a fixed table.
 */
#include "page_assets.h"

#include <array>
#include <utility>

namespace tervane::window {

std::string_view mimeTypeFor(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".ico", "image/x-icon"},
    }};
    // The last dot decides: "app.min.js" yields ".js", while "a.b/c" yields ".b/c" and matches
    // nothing.
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = path.substr(dot);
        for (const auto& [known, type] : kTypes) {
            // Case matters: ".PNG" misses ".png" and gets the fallback type below.
            if (ext == known)
                return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace tervane::window
