// The configure-time check of release images, run as a CMake script on a
// folder of images with one fault at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "files.h"
#include "tervane/firmware/dev_images.h"

namespace fs = std::filesystem;

namespace {

// The status is what pclose returns, a wait status and not a plain exit code, so the tests only
// compare it with zero. It stays -1 when the shell could not be started.
struct CheckRun {
    int status;
    std::string output;
};

CheckRun runCheck(const fs::path& dir) {
    // Quotes keep paths with spaces in one piece. CMake writes its errors to the error stream,
    // which popen does not read, so that stream is joined to the output.
    const std::string command = std::string("\"") + TERVANE_CMAKE_COMMAND +
                                "\" \"-DDIR=" + dir.string() +
                                "\" -P \"" TERVANE_FIRMWARE_CHECK_SCRIPT "\" 2>&1";
    CheckRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        run.output += buffer;
    run.status = pclose(pipe);
    // CMake wraps long messages; compare with single spaces.
    std::string flat;
    // A run of spaces and line breaks becomes one space, and leading ones are dropped: "chip", a
    // line break, two spaces and "id" give "chip id".
    for (char c : run.output) {
        const bool space = c == ' ' || c == '\n';
        if (!space || (!flat.empty() && flat.back() != ' '))
            flat.push_back(space ? ' ' : c);
    }
    run.output = flat;
    return run;
}

// Writes one generated image for each known chip, a complete set that the check accepts, into a
// new folder that the caller removes.
fs::path writeImages() {
    const fs::path dir = tervane::test::makeTempDir("release-firmware");
    for (const auto& chip : tervane::firmware::kDevChips) {
        const auto image = tervane::firmware::makeDevImage(chip);
        tervane::test::writeFile(dir / tervane::firmware::devImageFileName(chip.chipId),
                                 std::string(image.begin(), image.end()));
    }
    return dir;
}

TEST(FirmwareCheck, AcceptsAWellFormedSet) {
    const fs::path dir = writeImages();
    const CheckRun run = runCheck(dir);
    EXPECT_EQ(run.status, 0) << run.output;
    fs::remove_all(dir);
}

// One way to spoil a good set: apply changes the folder, and the output must then hold both the
// path of file and the text in says.
struct Fault {
    const char* name;
    const char* file;
    std::function<void(const fs::path& dir)> apply;
    const char* says;
};

TEST(FirmwareCheck, FailsNamingTheBadFile) {
    const Fault faults[] = {
        {"wrong size", "0377.bin",
         [](const fs::path& dir) {
             // One added byte turns 442128 into the 442129 that the message must report.
             tervane::test::writeFile(dir / "0377.bin",
                                      tervane::test::readFile(dir / "0377.bin") + '\0');
         },
         "has 442129 bytes"},
        // A valid image of another chip with the same size: only its chip id is wrong.
        {"wrong chip id", "03b8.bin",
         [](const fs::path& dir) {
             fs::copy_file(dir / "0407.bin", dir / "03b8.bin",
                           fs::copy_options::overwrite_existing);
         },
         "chip id"},
        {"bad MD5", "01ef.bin",
         [](const fs::path& dir) {
             std::string bytes = tervane::test::readFile(dir / "01ef.bin");
             // Flips one bit between the leading chip id and the trailing digest, so size and chip
             // id still pass and only the MD5 comparison can fail.
             bytes[1000] ^= 1;
             tervane::test::writeFile(dir / "01ef.bin", bytes);
         },
         "bad MD5 trailer"},
        {"missing", "0064.bin", [](const fs::path& dir) { fs::remove(dir / "0064.bin"); },
         "is missing"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // A new set for each fault, so damage from an earlier case cannot cause the failure seen
        // in this one.
        const fs::path dir = writeImages();
        fault.apply(dir);
        const CheckRun run = runCheck(dir);
        EXPECT_NE(run.status, 0);
        // The whole path is searched for, so in the chip id case the output has to name the
        // overwritten 03b8.bin, not just the file it was copied from.
        EXPECT_NE(run.output.find((dir / fault.file).string()), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(fault.says), std::string::npos) << run.output;
        fs::remove_all(dir);
    }
}

}  // namespace
