// Small file helpers for tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tervane::test {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing file and an empty one both give an empty string, so a caller that must tell them
    // apart has to check existence itself.
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A fresh, empty folder under the system's temporary folder.
inline std::filesystem::path makeTempDir(const std::string& stem) {
    namespace fs = std::filesystem;
    for (int i = 0;; ++i) {
        fs::path p = fs::temp_directory_path() / (stem + "-" + std::to_string(i));
        std::error_code ec;
        // For a folder that already exists this returns false, and the next number is tried: with
        // stem-0 present the result is stem-1.
        if (fs::create_directory(p, ec))
            return p;
    }
}

}  // namespace tervane::test
