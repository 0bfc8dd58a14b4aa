// The binding over the real KVTApp and KVTAppWrap, embedded by the build.
#include <gtest/gtest.h>

#include <thread>

#include "catalog.h"
#include "child.h"
#include "files.h"
#include "test_platform.h"
#include "vendor_library.h"
#include "wait.h"

namespace fs = std::filesystem;
using tervane::test::Checks;

namespace {

// An empty built file counts as a difference; otherwise two empty reads would pass as a match.
bool sameAsBuilt(const fs::path& written, const char* built) {
    const std::string bytes = tervane::test::readFile(built);
    return !bytes.empty() && tervane::test::readFile(written) == bytes;
}

TEST(RealBinding, FirstUseWritesTheBuiltFilesAndLoadsThem) {
    EXPECT_SCENARIO([](Checks& c) {
        const fs::path base = tervane::test::makeTempDir("kvt-real");
        tervane::test::setUserTemporaryDirectory(base);
        const fs::path dir = tervane::test::bindingDirectory(base);
        const auto pathBefore = tervane::test::searchPath();

        const auto& lib = tervane::kvt::vendorLibrary();
        // The macro is a string literal holding a path, so it serves as the argument and also
        // joins onto the message text at compile time.
        c.expect(sameAsBuilt(dir / tervane::test::kLibraryFile, TERVANE_BUILT_KVTAPP),
                 "library file differs from " TERVANE_BUILT_KVTAPP);
        c.expect(sameAsBuilt(dir / tervane::test::kWrapperFile, TERVANE_BUILT_KVTAPPWRAP),
                 "wrapper file differs from " TERVANE_BUILT_KVTAPPWRAP);
        const auto loaded = tervane::test::loadedModule(tervane::test::kLibraryFile);
        c.expect(loaded && fs::equivalent(*loaded, dir / tervane::test::kLibraryFile),
                 "KVTApp was not loaded from the written file");
        c.expect(lib.setLogSetting() && lib.saveLogToLocalFile() && lib.newHidManager() &&
                     lib.setHidDevice() && lib.getHidDevice() && lib.getHidDeviceInfo() &&
                     lib.checkICsBinData() && lib.startUpdateDevice(),
                 "an entry point is null");
        // Polls for up to five seconds instead of looking once, so the real library may create its
        // log some time after vendorLibrary() has returned.
        c.expect(tervane::test::waitFor([&] { return fs::exists(dir / "KVTApp.log.txt"); },
                                        std::chrono::seconds(5)),
                 "no KVTApp.log.txt");
#if defined(_WIN32)
        const auto path = tervane::test::searchPath();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The inherited PATH follows the ";" and is not compared.
        c.expect(path && path->rfind(lib.directory().string() + ";", 0) == 0,
                 "PATH " + path.value_or("(absent)"));
#else
        c.expect(tervane::test::searchPath() == pathBefore, "PATH changed");
#endif

        const auto stamp = fs::last_write_time(dir / tervane::test::kLibraryFile);
        const auto pathAfter = tervane::test::searchPath();
        // Lets the clock advance, so a second write of the library would give a time different
        // from stamp.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.expect(&tervane::kvt::vendorLibrary() == &lib, "a second binding");
        c.expect(fs::last_write_time(dir / tervane::test::kLibraryFile) == stamp, "rewritten");
        c.expect(tervane::test::searchPath() == pathAfter, "PATH prepended again");
    });
}

TEST(RealBinding, StaleFilesFromAnEarlierRunAreOverwritten) {
    EXPECT_SCENARIO([](Checks& c) {
        const fs::path base = tervane::test::makeTempDir("kvt-real-stale");
        const fs::path dir = tervane::test::bindingDirectory(base);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        // The two leftovers differ in kind: a long run of 'x', which would leave a tail behind any
        // shorter library written without truncation, and a five-byte wrapper that has to grow.
        tervane::test::writeFile(dir / tervane::test::kLibraryFile, std::string(2000000, 'x'));
        tervane::test::writeFile(dir / tervane::test::kWrapperFile, "stale");
        tervane::test::setUserTemporaryDirectory(base);

        // Fetches the entry point without calling it, so both files are written and loaded but no
        // manager is created.
        tervane::kvt::vendorLibrary().newHidManager();
        c.expect(sameAsBuilt(dir / tervane::test::kLibraryFile, TERVANE_BUILT_KVTAPP),
                 "library file not replaced");
        c.expect(sameAsBuilt(dir / tervane::test::kWrapperFile, TERVANE_BUILT_KVTAPPWRAP),
                 "wrapper file not replaced");
    });
}

// Gives the manager a valid callback, so events it reports have somewhere to go. The calling
// convention must match the one the library uses, or the stack could be corrupted on a call.
void TERVANE_KVT_CALL ignoreEvent(tervane::kvt::HidManager*, int, const void*, int) {}

// The images as shipped pass the library's own check for every variant, and
// the check is real: the same images in the wrong order fail it.
TEST(RealBinding, LibraryAcceptsTheShippedImages) {
    EXPECT_SCENARIO([](Checks& c) {
        namespace fw = tervane::firmware;
        // Simulated devices only, and none that answers: nothing real is touched.
        tervane::test::setEnvironment("KVTAPP_SIMULATE", "ffff:ffff:ffff;plug=3600000");
        tervane::test::setUserTemporaryDirectory(tervane::test::makeTempDir("kvt-check"));
        const auto& lib = tervane::kvt::vendorLibrary();
        for (const fw::Variant& v : fw::variants()) {
            // Stays in scope for the whole iteration, so the pointer handed to newHidManager
            // remains valid through both checks made on that manager.
            const fw::HidManagerConfig config = fw::buildHidManagerConfig(v);
            tervane::kvt::HidManager* manager =
                lib.newHidManager()(nullptr, ignoreEvent, config.data());
            c.expect(manager != nullptr, "no manager for " + std::string(v.identifier));
            // EXPECT-style checks only record the failure and go on, so a null manager has to be
            // skipped here before it reaches checkICsBinData. The remaining variants are still
            // tested.
            if (manager == nullptr)
                continue;
            // Holds views, not copies: the firmware bytes stay where the catalog has them. The
            // order of the entries is what the library's check depends on.
            std::vector<std::span<const std::uint8_t>> buffers;
            for (const fw::FirmwareImage& image : fw::imagesOf(v))
                buffers.push_back(image.bytes);
            const fw::ImageTable table = fw::buildImageTable(buffers);
            c.expect(lib.checkICsBinData()(manager, table.images.data(), table.sizes.data()) != 0,
                     "rejected: " + std::string(v.identifier));
            // Exchanges two views, so images A, B, C become B, A, C with each size still beside
            // its bytes. The variant needs at least two images for this. The first table was built
            // earlier, so a new one is made from the changed order.
            std::swap(buffers[0], buffers[1]);
            const fw::ImageTable swapped = fw::buildImageTable(buffers);
            // Zero means rejected. The same manager is used for both checks, so the order of the
            // images is the only thing that differs.
            c.expect(
                lib.checkICsBinData()(manager, swapped.images.data(), swapped.sizes.data()) == 0,
                "accepted in the wrong order: " + std::string(v.identifier));
        }
    });
}

}  // namespace
