// The text of a device recording (docs/recording.md): one flat JSON object
// per line. Written by the recorder (recorder.cpp), read back by the replay
// (devsim/src/replay.cpp). Only what the format uses is supported: string,
// integer and boolean values, and arrays of strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtapp::hid::recording {

constexpr const char* kFormatName = "tervane-hid-recording";
constexpr int kFormatVersion = 1;

// Lower-case hex of the bytes, with the trailing zero bytes left off (the
// record's "len" keeps the length).
std::string trimmedHex(const std::uint8_t* data, std::size_t length);
// The bytes of `hex`, zero-padded to `length`; nothing on bad hex.
std::optional<std::vector<std::uint8_t>> bytesOf(std::string_view hex, std::size_t length);

// Builds one line: {"k":v,...}.
class LineWriter {
public:
    LineWriter& add(const char* key, std::int64_t value);
    LineWriter& add(const char* key, bool value);
    LineWriter& add(const char* key, std::string_view value);
    LineWriter& add(const char* key, const char* value) {
        return add(key, std::string_view(value));
    }
    LineWriter& add(const char* key, const std::vector<std::string>& values);
    std::string text() const { return text_ + "}\n"; }

private:
    void key(const char* name);
    std::string text_ = "{";
};

// One parsed line. Numbers and booleans keep their text ("12", "true").
struct Line {
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    std::string str(const std::string& key) const;
    std::int64_t num(const std::string& key, std::int64_t fallback = 0) const;
    bool flag(const std::string& key) const { return str(key) == "true"; }
};

// Nothing when the line is not a flat JSON object of the kinds above.
std::optional<Line> parseLine(std::string_view text);

}  // namespace kvtapp::hid::recording
