// The binding over test-built stand-ins of both libraries, which record what
// the binding hands them.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "child.h"
#include "embedded_libraries.h"
#include "fake/fake_export.h"
#include "files.h"
#include "test_platform.h"
#include "vendor_library.h"

// Start and end of the bytes of the wrapper built without KVT_HidManager_checkICsBinData. The pair
// forms a span, so the length is the distance between the two symbols.
extern "C" const std::uint8_t fake_partial_kvtappwrap[];
extern "C" const std::uint8_t fake_partial_kvtappwrap_end[];

namespace fs = std::filesystem;
using tervane::test::Checks;

namespace {

using LogSettingFn = const FakeLogSetting*(FAKE_CALL*)();

// Reads the record out of the library loaded in this process, through its exported function. If
// the symbol is not found, a zeroed record comes back, so a check such as calls == 1 fails with a
// message instead of calling through a null pointer.
const FakeLogSetting* logSetting() {
    auto fn = reinterpret_cast<LogSettingFn>(
        tervane::test::loadedSymbol(tervane::test::kLibraryFile, "FakeKvtApp_logSetting"));
    static const FakeLogSetting none{};
    return fn ? fn() : &none;
}

// Copies through iterators because u8string() returns std::string in C++17 but std::u8string in
// C++20; this form compiles with both.
std::string u8(const fs::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

bool sameBytes(const fs::path& file, std::span<const std::uint8_t> bytes) {
    return tervane::test::readFile(file) == std::string(bytes.begin(), bytes.end());
}

TEST(FakeBinding, FirstUseWritesLoadsAndSetsTheLogOnce) {
    EXPECT_SCENARIO([](Checks& c) {
        const fs::path base = tervane::test::makeTempDir("kvt-first");
        tervane::test::setUserTemporaryDirectory(base);
        // With PATH removed first, the expected result is exact: the directory and ";" on Windows,
        // still absent elsewhere. Both settings have to come before vendorLibrary(), since the
        // binding is made at the first call.
        tervane::test::setSearchPath(std::nullopt);
        const fs::path dir = tervane::test::bindingDirectory(base);

        const auto& lib = tervane::kvt::vendorLibrary();
        // Compares file identity rather than spelling, so two different paths to the same
        // directory still count as equal.
        c.expect(fs::equivalent(lib.directory() / tervane::test::kWrapperFile,
                                dir / tervane::test::kWrapperFile),
                 "directory: " + u8(lib.directory()));
        c.expect(sameBytes(dir / tervane::test::kLibraryFile, tervane::kvt::embeddedKvtApp()),
                 "library file differs");
        c.expect(sameBytes(dir / tervane::test::kWrapperFile, tervane::kvt::embeddedKvtAppWrap()),
                 "wrapper file differs");
        // The wrapper imports KVTApp by name, so the loader chooses which file satisfies it. This
        // checks that it chose the one just written and not another of the same name.
        const auto loaded = tervane::test::loadedModule(tervane::test::kLibraryFile);
        c.expect(loaded && fs::equivalent(*loaded, dir / tervane::test::kLibraryFile),
                 "the library was not loaded from the written file");
        c.expect(lib.setLogSetting() && lib.saveLogToLocalFile() && lib.newHidManager() &&
                     lib.setHidDevice() && lib.getHidDevice() && lib.getHidDeviceInfo() &&
                     lib.checkICsBinData() && lib.startUpdateDevice(),
                 "an entry point is null");
        const FakeLogSetting* setting = logSetting();
        c.expect(setting->calls == 1, "SetLogSetting calls: " + std::to_string(setting->calls));
        c.expect(setting->limit == 20000000, "limit " + std::to_string(setting->limit));
        c.expect(setting->path == u8(dir / "KVTApp.log.txt"),
                 std::string("log path ") + setting->path);
#if defined(_WIN32)
        const auto path = tervane::test::searchPath();
        c.expect(path && *path == u8(dir) + ";", "PATH " + path.value_or("(absent)"));
#else
        c.expect(!tervane::test::searchPath(), "PATH changed");
        struct stat st {};
        c.expect(::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700, "not private");
#endif

        // A second use touches nothing.
        const auto stamp = fs::last_write_time(dir / tervane::test::kWrapperFile);
        // Together with the file time and the address of lib, this is the state a repeated load
        // would change: a second prepend would put the directory in PATH twice.
        const auto pathBefore = tervane::test::searchPath();
        // Gives the clock time to move on, so a rewrite would show as a different modification
        // time rather than fall on the same tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.expect(&tervane::kvt::vendorLibrary() == &lib, "a second binding");
        c.expect(fs::last_write_time(dir / tervane::test::kWrapperFile) == stamp, "rewritten");
        c.expect(tervane::test::searchPath() == pathBefore, "PATH prepended again");
        c.expect(logSetting()->calls == 1, "log set again");
    });
}

TEST(FakeBinding, NonAsciiTemporaryDirectoryGivesUtf8LogPath) {
    EXPECT_SCENARIO([](Checks& c) {
        // The escapes are UTF-8 bytes for an accented letter and two Japanese characters. u8path
        // decodes them as UTF-8 whatever the system code page is, so the directory name is the
        // same on each platform.
        const fs::path base = tervane::test::makeTempDir("kvt-first") /
                              fs::u8path("Us\xc3\xa9r \xe6\x97\xa5\xe6\x9c\xac");
        fs::create_directories(base);
        tervane::test::setUserTemporaryDirectory(base);
#if defined(_WIN32)
        // The second entry contains a ';' inside quotes. It has to come out still quoted, or PATH
        // would gain a false entry "c".
        tervane::test::setSearchPath("C:\\a;\"C:\\b;c\"");
#endif
        const auto& lib = tervane::kvt::vendorLibrary();
        const std::string expected = u8(tervane::test::bindingDirectory(base) / "KVTApp.log.txt");
        c.expect(logSetting()->path == expected,
                 std::string("log path ") + logSetting()->path + " expected " + expected);
#if defined(_WIN32)
        const auto path = tervane::test::searchPath();
        // An absent PATH compares unequal to the string, so it fails the check; value_or only
        // keeps the message printable.
        c.expect(path == u8(lib.directory()) + ";C:\\a;\"C:\\b;c\"", "PATH " + path.value_or(""));
#endif
        (void)lib;
    });
}

TEST(FakeBinding, StaleFilesAreOverwritten) {
    EXPECT_SCENARIO([](Checks& c) {
        const fs::path base = tervane::test::makeTempDir("kvt-stale");
        const fs::path dir = tervane::test::bindingDirectory(base);
        fs::create_directories(dir);
        // Mode 0700 is what the first-use test expects of the binding's own directory, so this one
        // looks like a leftover of an earlier run.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        // The length matters: writing the new bytes without truncating would leave a tail of 'x'
        // characters, and the comparison of the whole file would fail.
        const std::string stale(300000, 'x');  // longer than either file
        tervane::test::writeFile(dir / tervane::test::kLibraryFile, stale);
        tervane::test::writeFile(dir / tervane::test::kWrapperFile, stale);
        tervane::test::setUserTemporaryDirectory(base);

        tervane::kvt::vendorLibrary();
        c.expect(sameBytes(dir / tervane::test::kLibraryFile, tervane::kvt::embeddedKvtApp()),
                 "library file not replaced");
        c.expect(sameBytes(dir / tervane::test::kWrapperFile, tervane::kvt::embeddedKvtAppWrap()),
                 "wrapper file not replaced");
    });
}

TEST(FakeBinding, ConcurrentFirstCallsCreateOneBinding) {
    EXPECT_SCENARIO([](Checks& c) {
        tervane::kvt::testing::setTemporaryDirectory(tervane::test::makeTempDir("kvt-race") /
                                                     "bin");
        // Sized before any thread starts, so the slots do not move and each thread writes only its
        // own. That is why no lock is needed.
        std::vector<const tervane::kvt::VendorLibrary*> seen(8);
        std::vector<std::thread> threads;
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = &tervane::kvt::vendorLibrary(); });
        // All threads must be joined before seen is read; the joins also make their writes visible
        // here.
        for (auto& t : threads)
            t.join();
        for (auto* lib : seen)
            c.expect(lib == seen[0], "two bindings");
        c.expect(logSetting()->calls == 1, "loaded " + std::to_string(logSetting()->calls) + "x");
    });
}

TEST(FakeBinding, MissingEntryPointFailsOnlyAtItsFirstUse) {
    EXPECT_FATAL_SCENARIO(
        [](Checks&) {
            tervane::kvt::testing::setTemporaryDirectory(tervane::test::makeTempDir("kvt-partial") /
                                                         "bin");
            // Must precede the first vendorLibrary() call, which takes the files to write. Only
            // the wrapper is replaced; the library stays complete, so the one missing entry point
            // is the sole difference.
            tervane::kvt::testing::setLibraryFiles(
                tervane::kvt::embeddedKvtApp(),
                {fake_partial_kvtappwrap, fake_partial_kvtappwrap_end});
            const auto& lib = tervane::kvt::vendorLibrary();
            lib.newHidManager()(nullptr, nullptr, nullptr);
            // Marks the point reached: the expected text has "loaded" directly before the error,
            // so a failure already during loading would not match.
            std::fputs("loaded\n", stderr);
            // Only fetches the entry point and does not call it; the lookup itself has to end the
            // process with status 1.
            lib.checkICsBinData();
        },
        "loaded\nExpected function, got error\\.: .*KVT_HidManager_checkICsBinData");
}

// Every loading failure is a LoadError with its message, and the binding is
// not tried again: a second request gives the same error.
void expectLoadError(Checks& c, const std::string& pattern) {
    try {
        tervane::kvt::vendorLibrary();
        c.expect(false, "loaded");
    } catch (const tervane::kvt::LoadError& e) {
        // regex_search accepts a match anywhere in the text, so callers begin their pattern with ^
        // to pin the start of the message.
        c.expect(std::regex_search(e.what(), std::regex(pattern)),
                 std::string("error: ") + e.what());
        // Nested in the handler so that e is still alive for comparing the two messages.
        try {
            tervane::kvt::vendorLibrary();
            c.expect(false, "loaded the second time");
        } catch (const tervane::kvt::LoadError& again) {
            c.expect(std::string(again.what()) == e.what(), "another error the second time");
        }
    }
}

TEST(FakeBinding, LoadFailuresAreLoadErrorsWithTheirMessage) {
    // Each failure needs its own process; the file names differ per platform.
    EXPECT_SCENARIO([](Checks& c) {
        const fs::path dir = tervane::test::makeTempDir("kvt-fail") / "bin";
        // The obstacle has to be in place before the first use, because the result of that
        // attempt, even a failure, is kept for the whole process.
        tervane::test::blockLibraryFile(dir);
        tervane::kvt::testing::setTemporaryDirectory(dir);
        expectLoadError(c, "^Failed to create temporary DLL file at .*KVTApp");
    });
    EXPECT_SCENARIO([](Checks& c) {
        // Static storage starts out zeroed and outlives the call that takes a span of it. Only the
        // two-letter signature of a Windows executable is filled in, so the file can be written
        // but not loaded.
        static std::uint8_t garbage[4096];
        garbage[0] = 'M';
        garbage[1] = 'Z';
        tervane::kvt::testing::setTemporaryDirectory(tervane::test::makeTempDir("kvt-fail") /
                                                     "bin");
        tervane::kvt::testing::setLibraryFiles(tervane::kvt::embeddedKvtApp(), garbage);
        // The pattern allows for platform naming: \w* takes an optional prefix and \w+ the
        // extension, so both KVTAppWrap.dll and libKVTAppWrap.so match.
        expectLoadError(c,
                        "^Failed to load \\w*KVTAppWrap\\.\\w+\\. Ensure it is in the temp "
                        "directory\\.");
    });
    // A "wrapper" without KVT_SetLogSetting (here: the library itself) loads,
    // but finishing the load needs that entry point.
    EXPECT_SCENARIO([](Checks& c) {
        tervane::kvt::testing::setTemporaryDirectory(tervane::test::makeTempDir("kvt-fail") /
                                                     "bin");
        tervane::kvt::testing::setLibraryFiles(tervane::kvt::embeddedKvtApp(),
                                               tervane::kvt::embeddedKvtApp());
        // Unlike checkICsBinData, whose absence shows only when it is fetched, this entry point is
        // needed to set the log during loading, so its absence is a LoadError.
        expectLoadError(c, "^Expected function, got error\\.: .*KVT_SetLogSetting");
    });
}

// Loads the library, expecting it to be the file already in dir.
void expectLoadedFromFileInPlace(Checks& c, const fs::path& dir) {
    try {
        tervane::kvt::vendorLibrary();
    } catch (const tervane::kvt::LoadError& e) {
        c.expect(false, std::string("not loaded: ") + e.what());
        // Without a loaded library the checks below would only add failures that follow from this
        // one.
        return;
    }
    const auto loaded = tervane::test::loadedModule(tervane::test::kLibraryFile);
    c.expect(loaded && fs::equivalent(*loaded, dir / tervane::test::kLibraryFile),
             "the library was not loaded from the file in place");
    c.expect(logSetting()->calls == 1, "the log was not set");
}

// Library files that cannot be written (a folder that is not writable, or
// another running copy of the program holding them loaded): files already
// holding exactly the embedded bytes are loaded as they are; anything else is
// a load error naming the file.
void loadOverBlockedFiles(Checks& c, bool identical) {
    const fs::path dir = tervane::test::makeTempDir("kvt-blocked") / "bin";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const auto library = tervane::kvt::embeddedKvtApp();
    const auto wrapper = tervane::kvt::embeddedKvtAppWrap();
    // Only the library file varies; the wrapper is always exact. With "stale" the error must
    // therefore name KVTApp.
    tervane::test::writeFile(dir / tervane::test::kLibraryFile,
                             identical ? std::string(library.begin(), library.end()) : "stale");
    tervane::test::writeFile(dir / tervane::test::kWrapperFile,
                             std::string(wrapper.begin(), wrapper.end()));
    // Comes after both writes, which it would otherwise block as well.
    tervane::test::blockWriting(dir);
    tervane::kvt::testing::setTemporaryDirectory(dir);
    if (!identical) {
        // Either step may be the one refused, hence the two verbs. The escaped dot after KVTApp
        // keeps a message about KVTAppWrap from matching.
        expectLoadError(c, "^Failed to (create|write to) temporary DLL file at .*KVTApp\\.");
        return;
    }
    expectLoadedFromFileInPlace(c, dir);
}

TEST(FakeBinding, UnwritableFilesAreUsedWhenTheyHoldTheEmbeddedBytes) {
    EXPECT_SCENARIO([](Checks& c) { loadOverBlockedFiles(c, true); });
    EXPECT_SCENARIO([](Checks& c) { loadOverBlockedFiles(c, false); });
}

#ifdef _WIN32
// Two copies of the program started at the same moment write the same files:
// while one writes a file, the other cannot open it at all. It waits for the
// writer (bounded) and loads what was written.
TEST(FakeBinding, WaitsForAnotherCopyWritingTheSameFiles) {
    EXPECT_SCENARIO([](Checks& c) {
        const fs::path dir = tervane::test::makeTempDir("kvt-two-copies") / "bin";
        fs::create_directories(dir);
        // Only the library file is contended, and its directory must exist beforehand. The other
        // writer is started before the binding's first use, so that the two can meet on the same
        // file.
        tervane::test::writeAsAnotherCopy(dir / tervane::test::kLibraryFile,
                                          tervane::kvt::embeddedKvtApp(),
                                          std::chrono::milliseconds(300));
        tervane::kvt::testing::setTemporaryDirectory(dir);
        expectLoadedFromFileInPlace(c, dir);
    });
}
#endif

// The service cannot go on without the library: the error ends the program,
// shown through the notice (the window's dialog) after standard error.
void noticeOnStandardError(std::string_view message) {
    // A string_view need not end in a NUL, so the length is passed as the precision, which printf
    // requires to be an int.
    std::fprintf(stderr, "notice: %.*s\n", static_cast<int>(message.size()), message.data());
}

TEST(FakeBinding, ForTheServiceAFailedLoadIsFatalAndShownThroughTheNotice) {
    EXPECT_FATAL_SCENARIO(
        [](Checks&) {
            const fs::path dir = tervane::test::makeTempDir("kvt-fail") / "bin";
            tervane::test::blockLibraryFile(dir);
            tervane::kvt::testing::setTemporaryDirectory(dir);
            // Must be set before the failing call, which does not return. The expected text holds
            // the message twice, first plain and then after "notice: ", which fixes the order of
            // the two outputs.
            tervane::kvt::setFatalNotice(&noticeOnStandardError);
            tervane::kvt::vendorLibraryOrExit();
        },
        "Failed to create temporary DLL file at .*KVTApp.*\nnotice: Failed to create temporary DLL "
        "file at");
}

}  // namespace
