// The recorder: a Backend that passes every call to the chosen backend and
// writes what a device was asked and answered to a recording (one JSON object
// per line, docs/recording.md), flushed line by line so a crash keeps what
// came before. Interface paths and serial numbers never reach the file: a
// device is named devN in the order it was first seen, and a device that has
// gone (missing from a listing, or answering "not connected") gets a new name
// when it comes back, so each name is one stay on the bus.
#include "hid/recorder.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "hid/recording_format.h"

namespace kvtapp::hid {

namespace {

using recording::LineWriter;
using recording::trimmedHex;

#ifdef _WIN32
// Goes into the header line as "system"; a build without _WIN32 writes "linux".
constexpr const char* kSystem = "windows";
#else
constexpr const char* kSystem = "linux";
#endif

// Declared ahead because RecordingRead holds a reference to it. The RecordingRead methods that
// call the recorder are defined after Recorder, where the class is complete.
class Recorder;

// Wraps the inner backend's overlapped read so that its outcome reaches the recording. A failed
// start, a wait that ran out and a collect each write a "read" line; a start that succeeds or
// stays pending writes none. The recorder must outlive this object, which holds only a reference
// to it.
class RecordingRead final : public AsyncRead {
public:
    RecordingRead(Recorder& recorder, OsHandle handle, std::unique_ptr<AsyncRead> inner)
        : recorder_(recorder), handle_(handle), inner_(std::move(inner)) {}
    IoStart start(void* buffer, std::size_t length) override;
    bool wait(std::uint32_t milliseconds) override;
    bool collect(std::size_t* bytesRead) override;
    void resetSignal() override { inner_->resetSignal(); }

private:
    Recorder& recorder_;
    OsHandle handle_;
    std::unique_ptr<AsyncRead> inner_;
    // The caller's buffer from the last start. collect() reads the report's bytes from it, so it
    // has to stay valid until then.
    void* buffer_ = nullptr;
    // The time-out of the latest wait, written as the "timeout" of the line that collect()
    // records; 0 until the first wait.
    std::uint32_t lastWait_ = 0;
};

// Each override calls the inner backend first, builds a line with on(), adds the result and hands
// it to emit(), directly or through done(). The exceptions are close(), which builds its line
// before the call, and the plain pass-throughs, which write nothing. Return values and output
// buffers reach the caller unchanged.
class Recorder final : public Backend {
public:
    Recorder(Backend& inner, std::FILE* file, const std::string& madeBy, const char* backendName)
        : inner_(inner), file_(file), last_(Clock::now()) {
        // The header is written unnumbered, so the first call after it gets n 1. Integers are
        // converted to std::int64_t explicitly here and below, because a plain int would be
        // ambiguous between the std::int64_t and bool overloads of add.
        emit(LineWriter()
                 .add("format", recording::kFormatName)
                 .add("version", std::int64_t{recording::kFormatVersion})
                 .add("made_by", madeBy)
                 .add("system", kSystem)
                 .add("backend", backendName),
             false);
    }

    // Writes one line: call number and time since the previous call first.
    void emit(LineWriter line, bool numbered = true) {
        std::string text = line.text();
        // One lock covers the numbering, the clock and the write, so lines from several threads
        // stay whole and appear in the order of their numbers. The mutex is not recursive, so
        // callers must not hold it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (numbered) {
            const auto now = Clock::now();
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
            last_ = now;
            // Splices the number and the time in after the opening brace: {"op":"load","ok":true}
            // becomes {"n":1,"t":52,"op":"load","ok":true} when 52 microseconds have passed. An
            // empty line is "{}" and a newline, 3 characters, and then takes no comma. The first
            // "t" counts from the recorder's construction.
            text = "{\"n\":" + std::to_string(++calls_) + ",\"t\":" + std::to_string(us) +
                   (text.size() > 3 ? "," : "") + text.substr(1);
        }
        std::fputs(text.c_str(), file_);
        std::fflush(file_);
    }

    // The handle's record: the device's name and the handle's number.
    LineWriter on(OsHandle h, const char* op) {
        LineWriter line;
        line.add("op", op);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = handles_.find(h);
        // A handle that has no record, such as one already closed, leaves the line without "dev"
        // and "h" instead of failing.
        if (it != handles_.end())
            line.add("dev", it->second.dev).add("h", std::int64_t{it->second.number});
        return line;
    }

    // After a failed call: the error, and the device's departure when the
    // error says it has gone.
    LineWriter& withError(LineWriter& line, OsHandle h, bool ok) {
        if (ok)
            return line;
        const std::uint32_t code = inner_.lastError();
        line.add("err", std::int64_t{code});
        // Only noted here. The departure has to follow the line of the call that revealed it, so
        // emitWithGone() writes it afterwards. A handle without a record yields an empty name,
        // which counts as no departure.
        if (code == win_error::kDeviceNotConnected)
            pendingGone_ = deviceOf(h);
        return line;
    }

    // Writes the call's line (with its error when it failed); returns `ok`.
    bool done(LineWriter& line, OsHandle h, bool ok) {
        // Moves the caller's line away, so the line must not be used after done(). A successful
        // call passes through withError() unchanged.
        emitWithGone(std::move(withError(line, h, ok)));
        return ok;
    }

    void emitWithGone(LineWriter line) {
        // The failed call is written before the "gone" line, so a reader still knows the device's
        // name when it meets the failure.
        emit(std::move(line));
        std::string gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The swap empties the pending name in the same step, so one departure is not handled
            // again by the next line.
            gone.swap(pendingGone_);
        }
        if (!gone.empty())
            markGone(gone);
    }

    bool load() override {
        const bool ok = inner_.load();
        emit(LineWriter().add("op", "load").add("ok", ok));
        return ok;
    }
    // Passed on without a line, like the error-text, last-error and hotplug calls further down;
    // the recording does not show them.
    void unload() override { inner_.unload(); }

    std::vector<std::string> listInterfaces() override {
        const std::vector<std::string> paths = inner_.listInterfaces();
        std::vector<std::string> names;
        std::vector<std::string> gone;
        std::vector<std::pair<std::string, int>> fresh;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::set<std::string> listed(paths.begin(), paths.end());
            // Paths we had named but that are missing from this listing have left the bus. Erasing
            // the entry is what makes the same path get a fresh name if it is listed again.
            for (auto it = names_.begin(); it != names_.end();) {
                if (listed.count(it->first) == 0) {
                    gone.push_back(it->second);
                    it = names_.erase(it);
                } else {
                    ++it;
                }
            }
            // Names follow the order of the listing. A path already known keeps its name, so a
            // device that stays connected is called devN in every listing and gets its "device"
            // line only once.
            for (const std::string& path : paths) {
                auto it = names_.find(path);
                if (it == names_.end()) {
                    it = names_.emplace(path, "dev" + std::to_string(++devices_)).first;
                    fresh.emplace_back(it->second, interfaceNumber(path));
                }
                names.push_back(it->second);
            }
        }
        // Written after the lock is released, because emit() takes it again. The order matters to
        // a reader: departures first, then new devices, and the list last, so each name in "devs"
        // has been introduced unless its device was first seen by open().
        for (const std::string& dev : gone)
            emit(LineWriter().add("op", "gone").add("dev", dev));
        for (const auto& [dev, mi] : fresh)
            emit(LineWriter().add("op", "device").add("dev", dev).add("mi", std::int64_t{mi}));
        emit(LineWriter().add("op", "list").add("devs", names));
        return paths;
    }

    OsHandle open(const std::string& path, bool access, bool overlapped) override {
        OsHandle h = inner_.open(path, access, overlapped);
        LineWriter line;
        line.add("op", "open");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = names_.find(path);
            // Such a device gets its number from the same counter as listed ones, but no "device"
            // line, so its interface number is not recorded.
            if (it == names_.end())  // opened without a listing first
                it = names_.emplace(path, "dev" + std::to_string(++devices_)).first;
            line.add("dev", it->second);
            if (h) {
                // The system may hand out the same handle value again after a close. The counter
                // only grows, so the recording tells the two opens apart: the first is "h" 1, the
                // second "h" 2. A failed open uses up no number.
                handles_[h] = {it->second, ++handleNumbers_};
                line.add("h", std::int64_t{handleNumbers_});
            }
        }
        line.add("access", access).add("overlapped", overlapped).add("ok", h != nullptr);
        // No handle exists for a failed open, so null is passed. The error code is recorded, but
        // no departure is noted, which is why plain emit() is enough below.
        withError(line, nullptr, h != nullptr);
        emit(std::move(line));
        return h;
    }

    void close(OsHandle h) override {
        // Built before the record is erased below; afterwards on() could no longer supply the
        // device's name and the handle's number.
        LineWriter line = on(h, "close");
        inner_.close(h);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handles_.erase(h);
        }
        emit(std::move(line));
    }
    void cancelIo(OsHandle h) override {
        inner_.cancelIo(h);
        emit(on(h, "cancel"));
    }

    bool getAttributes(OsHandle h, Attributes* out) override {
        const bool ok = inner_.getAttributes(h, out);
        LineWriter line = on(h, "attributes");
        line.add("ok", ok);
        if (ok) {
            // Added only on success, since after a failure nothing says that the caller's
            // structure was filled.
            line.add("vid", std::int64_t{out->vendorId})
                .add("pid", std::int64_t{out->productId})
                .add("version", std::int64_t{out->versionNumber});
        }
        return done(line, h, ok);
    }
    bool getCaps(OsHandle h, Caps* out) override {
        const bool ok = inner_.getCaps(h, out);
        LineWriter line = on(h, "caps");
        line.add("ok", ok);
        if (ok) {
            line.add("usage", std::int64_t{out->usage})
                .add("usage_page", std::int64_t{out->usagePage})
                .add("in", std::int64_t{out->inputReportLength})
                .add("out", std::int64_t{out->outputReportLength})
                .add("feature", std::int64_t{out->featureReportLength});
        }
        return done(line, h, ok);
    }
    bool hasPreparsedData(OsHandle h) override {
        const bool ok = inner_.hasPreparsedData(h);
        emit(on(h, "preparsed").add("ok", ok));
        return ok;
    }
    bool getOutputValueCapReportId(OsHandle h, std::uint8_t* reportId) override {
        const bool ok = inner_.getOutputValueCapReportId(h, reportId);
        LineWriter line = on(h, "output_value_cap");
        line.add("ok", ok);
        if (ok)
            line.add("report_id", std::int64_t{*reportId});
        emit(std::move(line));
        return ok;
    }

    bool getSerialNumberString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        const bool ok = inner_.getSerialNumberString(h, buf, bytes);
        // The value stays out of the recording; only whether there is one.
        LineWriter line = on(h, "serial");
        line.add("ok", ok);
        if (ok)
            line.add("value", buf[0] ? "SERIAL" : "");
        return done(line, h, ok);
    }
    bool getManufacturerString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        // The inner call is an argument, so it has finished and filled the buffer before
        // stringCall() starts to read it.
        return stringCall(h, "manufacturer", inner_.getManufacturerString(h, buf, bytes), buf,
                          bytes);
    }
    bool getProductString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return stringCall(h, "product", inner_.getProductString(h, buf, bytes), buf, bytes);
    }
    bool getIndexedString(OsHandle h, int index, void* buf, unsigned long bytes) override {
        const bool ok = inner_.getIndexedString(h, index, buf, bytes);
        // Only the index and the outcome are recorded, neither the string nor an error code.
        emit(on(h, "indexed_string").add("index", std::int64_t{index}).add("ok", ok));
        return ok;
    }

    bool setNumInputBuffers(OsHandle h, unsigned long count) override {
        const bool ok = inner_.setNumInputBuffers(h, count);
        LineWriter line = on(h, "input_buffers");
        line.add("count", std::int64_t(count)).add("ok", ok);
        return done(line, h, ok);
    }
    bool setOutputReport(OsHandle h, const void* data, unsigned long length) override {
        return sent(h, "set_output", data, length, inner_.setOutputReport(h, data, length));
    }
    bool getInputReport(OsHandle h, void* data, unsigned long length) override {
        return got(h, "get_input", data, length, inner_.getInputReport(h, data, length));
    }
    bool setFeature(OsHandle h, const void* data, unsigned long length) override {
        return sent(h, "set_feature", data, length, inner_.setFeature(h, data, length));
    }
    bool getFeature(OsHandle h, void* data, unsigned long length) override {
        return got(h, "get_feature", data, length, inner_.getFeature(h, data, length));
    }
    bool flushQueue(OsHandle h) override {
        const bool ok = inner_.flushQueue(h);
        LineWriter line = on(h, "flush");
        line.add("ok", ok);
        return done(line, h, ok);
    }

    bool readFile(OsHandle h, void* buffer, unsigned long length, unsigned long* bytesRead,
                  std::uint32_t timeoutMs) override {
        const bool ok = inner_.readFile(h, buffer, length, bytesRead, timeoutMs);
        // The byte count is read only after a success; otherwise 0 is passed and readDone() does
        // not look at the buffer.
        readDone(h, timeoutMs, buffer, ok ? *bytesRead : 0, ok);
        return ok;
    }
    bool writeFile(OsHandle h, const void* buffer, unsigned long length,
                   unsigned long* bytesWritten, std::uint32_t timeoutMs) override {
        const bool ok = inner_.writeFile(h, buffer, length, bytesWritten, timeoutMs);
        // The line holds the length that was asked for, not the count in bytesWritten.
        return sent(h, "write", buffer, length, ok);
    }
    IoStart startWrite(OsHandle h, const void* buffer, unsigned long length,
                       unsigned long* bytesWritten) override {
        const IoStart started = inner_.startWrite(h, buffer, length, bytesWritten);
        // A write that is still pending is recorded as "ok" true, because only kFailed counts as
        // failure. The line is written at the start of the write, while the caller's data is at
        // hand.
        sent(h, "write", buffer, length, started != IoStart::kFailed);
        return started;
    }

    std::unique_ptr<AsyncRead> createAsyncRead(OsHandle h) override {
        auto inner = inner_.createAsyncRead(h);
        // When the inner backend gives no read object, null goes back as it is and nothing is
        // recorded.
        if (!inner)
            return inner;
        return std::make_unique<RecordingRead>(*this, h, std::move(inner));
    }

    wchar_t* formatLastError() override { return inner_.formatLastError(); }
    void freeErrorText(wchar_t* text) override { inner_.freeErrorText(text); }
    std::uint32_t lastError() override { return inner_.lastError(); }
    void initHotplug() override { inner_.initHotplug(); }

    // A read that ended: with a report (`ok`), a time-out or an error.
    void readDone(OsHandle h, std::uint32_t timeoutMs, const void* buffer, std::size_t bytes,
                  bool ok) {
        LineWriter line = on(h, "read");
        // Waiting without limit is written as -1, so the file does not depend on the numeric value
        // of kWaitForever.
        line.add("timeout", timeoutMs == kWaitForever ? std::int64_t{-1} : std::int64_t{timeoutMs});
        if (ok) {
            line.add("len", std::int64_t(bytes))
                .add("data", trimmedHex(static_cast<const std::uint8_t*>(buffer), bytes));
            emit(std::move(line));
            return;
        }
        const std::uint32_t code = inner_.lastError();
        // A time-out is an ordinary outcome of a read, so it gets "result" in place of "err" and
        // cannot mark the device as gone.
        if (code == win_error::kTimeout) {
            emit(line.add("result", "timeout"));
            return;
        }
        emitWithGone(std::move(withError(line, h, false)));
    }
    // An overlapped read's wait that ran out (the read stays pending).
    void readWaited(OsHandle h, std::uint32_t milliseconds) {
        // Writes the time-out without asking for the last error: the wait's false return is all it
        // goes by.
        LineWriter line = on(h, "read");
        line.add("timeout",
                 milliseconds == kWaitForever ? std::int64_t{-1} : std::int64_t{milliseconds});
        emit(line.add("result", "timeout"));
    }
    void readFailedToStart(OsHandle h) {
        // Has no "timeout" field, since no wait took place; the error code tells what happened.
        LineWriter line = on(h, "read");
        emitWithGone(std::move(withError(line, h, false)));
    }

private:
    using Clock = std::chrono::steady_clock;
    struct HandleRecord {
        std::string dev;
        int number = 0;
    };

    static int interfaceNumber(const std::string& path) {
        // Reads the hexadecimal digits after "&mi_" up to the first character that is not one:
        // "&mi_0a#" gives 10. A path without the marker gives -1, which is what "mi" then holds.
        const auto at = path.find("&mi_");
        if (at == std::string::npos)
            return -1;
        return static_cast<int>(std::strtol(path.c_str() + at + 4, nullptr, 16));
    }

    std::string deviceOf(OsHandle h) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = handles_.find(h);
        return it == handles_.end() ? std::string() : it->second.dev;
    }

    // The device has gone: its next stay on the bus gets a new name.
    void markGone(const std::string& dev) {
        // Stays false when the name was already dropped, by a listing or by an earlier failure. If
        // two handles of dev2 both report that it has gone, only the first writes the "gone" line.
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The map is keyed by path, so the name has to be searched for. Names are never
            // reused, so at most one entry matches and the loop may stop there.
            for (auto it = names_.begin(); it != names_.end(); ++it) {
                if (it->second == dev) {
                    names_.erase(it);
                    known = true;
                    break;
                }
            }
        }
        if (known)
            emit(LineWriter().add("op", "gone").add("dev", dev));
    }

    bool stringCall(OsHandle h, const char* op, bool ok, const wchar_t* buf, unsigned long bytes) {
        LineWriter line = on(h, op);
        line.add("ok", ok);
        if (ok) {
            std::string value;
            // The size is in bytes, while wchar_t takes 2 bytes on Windows and 4 on Linux: 256
            // bytes are 128 or 64 characters. The loop stops at the terminator or at this bound,
            // so a string that fills the buffer is not overrun.
            const std::size_t chars = bytes / sizeof(wchar_t);
            // Characters outside ASCII become '?', one for each wchar_t, which keeps the value to
            // single-byte text.
            for (std::size_t i = 0; i < chars && buf[i]; ++i)
                value += buf[i] < 0x80 ? static_cast<char>(buf[i]) : '?';
            line.add("value", value);
        }
        return done(line, h, ok);
    }

    bool sent(OsHandle h, const char* op, const void* data, unsigned long length, bool ok) {
        LineWriter line = on(h, op);
        // trimmedHex() drops trailing zero bytes, so "len" is needed to restore them: 64 bytes
        // that start 02 10 and are zero after that give "len" 64 and "data" "0210".
        line.add("len", std::int64_t(length))
            .add("data", trimmedHex(static_cast<const std::uint8_t*>(data), length))
            .add("ok", ok);
        return done(line, h, ok);
    }

    bool got(OsHandle h, const char* op, void* data, unsigned long length, bool ok) {
        LineWriter line = on(h, op);
        line.add("len", std::int64_t(length)).add("ok", ok);
        // The buffer is recorded only after a success. "len" is the length that was asked for in
        // either case.
        if (ok)
            line.add("data", trimmedHex(static_cast<const std::uint8_t*>(data), length));
        return done(line, h, ok);
    }

    Backend& inner_;
    std::FILE* file_;
    // Held only for bookkeeping and for writing a line, never across a call into the inner
    // backend, so a blocking read does not stop other threads from recording.
    std::mutex mutex_;
    Clock::time_point last_;
    std::uint64_t calls_ = 0;
    // Both counters only go up, so neither a device name nor a handle number appears twice with
    // different meanings in one recording.
    int devices_ = 0;
    int handleNumbers_ = 0;
    std::map<std::string, std::string> names_;  // path -> devN, while on the bus
    // An entry lasts until close(), even when its device has been marked gone, so later calls on
    // the handle still carry the old name.
    std::map<OsHandle, HandleRecord> handles_;
    std::string pendingGone_;
};

IoStart RecordingRead::start(void* buffer, std::size_t length) {
    buffer_ = buffer;
    const IoStart started = inner_->start(buffer, length);
    // Recorded at once, since a failed start leaves nothing to wait for or collect.
    if (started == IoStart::kFailed)
        recorder_.readFailedToStart(handle_);
    // A read that completed at once is recorded when collected.
    return started;
}

bool RecordingRead::wait(std::uint32_t milliseconds) {
    lastWait_ = milliseconds;
    const bool signalled = inner_->wait(milliseconds);
    if (!signalled)
        recorder_.readWaited(handle_, milliseconds);
    return signalled;
}

bool RecordingRead::collect(std::size_t* bytesRead) {
    // Collected into a local first, because the count is needed for the recording even when the
    // caller passes null.
    std::size_t n = 0;
    const bool ok = inner_->collect(&n);
    if (bytesRead)
        *bytesRead = n;
    recorder_.readDone(handle_, lastWait_, buffer_, n, ok);
    return ok;
}

}  // namespace

Backend* recordingBackend(Backend& inner, const std::string& file, const std::string& madeBy,
                          const char* backendName) {
    // Binary mode keeps each line ending a single newline on Windows too.
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "TERVANE_RECORD: cannot write %s; nothing is recorded\n",
                     file.c_str());
        return nullptr;
    }
    // Handed out as a raw pointer and meant to last as long as the process. Nothing closes the
    // file; the flush after each line is what gets the text out.
    return new Recorder(inner, out, madeBy, backendName);
}

}  // namespace kvtapp::hid
