// The page's files, compiled into the program and served to the web view from
// memory. Paths are relative to the page's root, as the page requests them
// ("index.html", "assets/index.js", "imgs/btn/btn_update.svg").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace tervane::window {

using Bytes = std::span<const std::uint8_t>;

// Finds a file of the page; nothing when there is no such file.
using PageFiles = std::function<std::optional<Bytes>(std::string_view path)>;

// The MIME type the web view needs for a page file, from its extension.
std::string_view mimeTypeFor(std::string_view path);

// Sent with every file the shells serve: the page's script, style sheet,
// fonts and images come from its own origin, and nothing it does reaches
// another (no fetch, image or script from elsewhere, no plug-in, no <base>
// or form elsewhere).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The page built into this program (generated at build time).
std::optional<Bytes> embeddedPageFile(std::string_view path);

}  // namespace tervane::window
