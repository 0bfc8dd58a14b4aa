// Writes the eleven development images into a folder, one file per chip,
// named by chip id (03b0.bin, ...). Used by the build; byte-for-byte the same
// on every run and every platform.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tervane/firmware/dev_images.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argc > 0 ? argv[0] : "make_dev_firmware");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path dir = argv[1];
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    for (const auto& chip : tervane::firmware::kDevChips) {
        const auto image = tervane::firmware::makeDevImage(chip);
        const fs::path file = dir / tervane::firmware::devImageFileName(chip.chipId);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", file.string().c_str());
            return 1;
        }
    }
    return 0;
}
