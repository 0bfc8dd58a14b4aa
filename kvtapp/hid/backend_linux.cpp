// The Linux OS backend, for now without devices: it loads, lists nothing and
// opens nothing (hidraw comes later). Every device call fails as on a
// handle that does not exist.
#include <cstdlib>

#include "hid/backends.h"
#include "hid/os_error.h"

namespace kvtapp::hid {

namespace {

bool noHandle() {
    setSystemLastError(win_error::kInvalidHandle);
    return false;
}

class LinuxBackend final : public Backend {
public:
    bool load() override { return true; }
    void unload() override {}
    std::vector<std::string> listInterfaces() override { return {}; }
    OsHandle open(const std::string&, bool, bool) override {
        setSystemLastError(win_error::kFileNotFound);
        return nullptr;
    }
    void close(OsHandle) override {}
    void cancelIo(OsHandle) override {}
    bool getAttributes(OsHandle, Attributes*) override { return noHandle(); }
    bool getCaps(OsHandle, Caps*) override { return noHandle(); }
    bool hasPreparsedData(OsHandle) override { return noHandle(); }
    bool getOutputValueCapReportId(OsHandle, std::uint8_t*) override { return noHandle(); }
    bool getSerialNumberString(OsHandle, wchar_t*, unsigned long) override { return noHandle(); }
    bool getManufacturerString(OsHandle, wchar_t*, unsigned long) override { return noHandle(); }
    bool getProductString(OsHandle, wchar_t*, unsigned long) override { return noHandle(); }
    bool getIndexedString(OsHandle, int, void*, unsigned long) override { return noHandle(); }
    bool setNumInputBuffers(OsHandle, unsigned long) override { return noHandle(); }
    bool setOutputReport(OsHandle, const void*, unsigned long) override { return noHandle(); }
    bool getInputReport(OsHandle, void*, unsigned long) override { return noHandle(); }
    bool setFeature(OsHandle, const void*, unsigned long) override { return noHandle(); }
    bool getFeature(OsHandle, void*, unsigned long) override { return noHandle(); }
    bool flushQueue(OsHandle) override { return noHandle(); }
    bool readFile(OsHandle, void*, unsigned long, unsigned long* bytesRead,
                  std::uint32_t) override {
        if (bytesRead)
            *bytesRead = 0;
        return noHandle();
    }
    bool writeFile(OsHandle, const void*, unsigned long, unsigned long* bytesWritten,
                   std::uint32_t) override {
        if (bytesWritten)
            *bytesWritten = 0;
        return noHandle();
    }
    IoStart startWrite(OsHandle, const void*, unsigned long, unsigned long* bytesWritten) override {
        if (bytesWritten)
            *bytesWritten = 0;
        noHandle();
        return IoStart::kFailed;
    }
    std::unique_ptr<AsyncRead> createAsyncRead(OsHandle) override {
        return std::make_unique<NoRead>();
    }
    wchar_t* formatLastError() override { return errorTextFromTable(systemLastError()); }
    void freeErrorText(wchar_t* text) override { std::free(text); }
    std::uint32_t lastError() override { return systemLastError(); }
    void initHotplug() override {}

private:
    class NoRead final : public AsyncRead {
    public:
        IoStart start(void*, std::size_t) override {
            noHandle();
            return IoStart::kFailed;
        }
        bool wait(std::uint32_t) override { return false; }
        bool collect(std::size_t* bytesRead) override {
            if (bytesRead)
                *bytesRead = 0;
            return noHandle();
        }
        void resetSignal() override {}
    };
};

}  // namespace

Backend& osBackend() {
    static LinuxBackend* const instance = new LinuxBackend();
    return *instance;
}

}  // namespace kvtapp::hid
