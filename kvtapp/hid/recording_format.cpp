/*
 * Turns records into lines of text and lines back into records. LineWriter appends each field to a
 * growing string, and parseLine() runs a single-use Parser over one line, yielding either a
 * complete Line or nothing. Values are kept as text while parsing and are converted only when
 * Line::num() or Line::flag() asks. Report bytes travel as hex strings: trimmedHex() drops the
 * trailing zeros and bytesOf() puts them back from the recorded length.
 */
#include "hid/recording_format.h"

#include "tervane/hexdump.h"

#include <cctype>
#include <cstdlib>

namespace kvtapp::hid::recording {

using tervane::hexDigitValue;

namespace {

void appendQuoted(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : s) {
        // With a signed char, bytes from 0x80 up would be negative and pass the control-character
        // test below. As unsigned values they are copied through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// A forward-only reader: i_ moves through the text and never goes back. The helpers check the
// bounds themselves, and peek() gives '\0' at the end, so a line that was cut short fails an eat()
// instead of reading past the text.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<Line> object() {
        Line line;
        skip();
        if (!eat('{'))
            return std::nullopt;
        skip();
        if (eat('}'))
            return end(line);
        for (;;) {
            auto key = string();
            skip();
            if (!key || !eat(':'))
                return std::nullopt;
            skip();
            if (peek() == '[') {
                ++i_;
                std::vector<std::string> items;
                skip();
                // The empty array is handled before the loop, which needs an item after each
                // comma. So [] is accepted and ["dev1",] is refused.
                if (!eat(']')) {
                    for (;;) {
                        skip();
                        auto item = string();
                        skip();
                        if (!item)
                            return std::nullopt;
                        items.push_back(std::move(*item));
                        if (eat(']'))
                            break;
                        if (!eat(','))
                            return std::nullopt;
                    }
                }
                // Assignment replaces an earlier entry, so the last of several equal keys in the
                // same map wins.
                line.lists[*key] = std::move(items);
            } else if (peek() == '"') {
                auto value = string();
                if (!value)
                    return std::nullopt;
                line.values[*key] = std::move(*value);
            } else {
                // Takes a run of letters, digits and '-' as the value without checking that it is
                // a number or a boolean. 1.5 is refused all the same: the run ends after "1", and
                // the '.' is neither '}' nor ','.
                const std::size_t start = i_;
                while (i_ < s_.size() &&
                       (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-'))
                    ++i_;
                if (i_ == start)
                    return std::nullopt;
                line.values[*key] = std::string(s_.substr(start, i_ - start));
            }
            skip();
            if (eat('}'))
                return end(line);
            if (!eat(','))
                return std::nullopt;
            skip();
        }
    }

private:
    std::optional<Line> end(Line& line) {
        skip();
        // Only white space, such as the line's own newline, may follow the closing brace.
        if (i_ != s_.size())
            return std::nullopt;
        return std::move(line);
    }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool eat(char c) {
        if (peek() != c)
            return false;
        ++i_;
        return true;
    }
    void skip() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
            ++i_;
    }
    std::optional<std::string> string() {
        if (!eat('"'))
            return std::nullopt;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c == '\\') {
                if (i_ >= s_.size())
                    return std::nullopt;
                c = s_[i_++];
                if (c == 'u') {
                    if (i_ + 4 > s_.size())
                        return std::nullopt;
                    int v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int d = hexDigitValue(s_[i_++]);
                        if (d < 0)
                            return std::nullopt;
                        v = v * 16 + d;
                    }
                    if (v > 0x7F)  // the writer escapes control characters only
                        return std::nullopt;
                    c = static_cast<char>(v);
                } else if (c == 'n') {
                    c = '\n';
                } else if (c == 't') {
                    c = '\t';
                } else if (c != '"' && c != '\\' && c != '/') {
                    return std::nullopt;
                }
            }
            out += c;
        }
        if (!eat('"'))
            return std::nullopt;
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::string trimmedHex(const std::uint8_t* data, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    // The length is tested first, so empty data is never read. The bytes 02 10 00 00 give "0210",
    // and data that is all zero gives an empty string.
    while (length > 0 && data[length - 1] == 0)
        --length;
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> bytesOf(std::string_view hex, std::size_t length) {
    // Shorter hex is fine, since the rest stays zero: "0210" with length 4 gives 02 10 00 00. An
    // odd digit count or more bytes than the length is refused.
    if (hex.size() % 2 != 0 || hex.size() / 2 > length)
        return std::nullopt;
    std::vector<std::uint8_t> out(length, 0);
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        const int hi = hexDigitValue(hex[2 * i]);
        const int lo = hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

void LineWriter::key(const char* name) {
    // The text starts as "{", so a size of 1 means no field has been written and no comma is due.
    if (text_.size() > 1)
        text_ += ',';
    appendQuoted(text_, name);
    text_ += ':';
}

LineWriter& LineWriter::add(const char* name, std::int64_t value) {
    key(name);
    text_ += std::to_string(value);
    return *this;
}

LineWriter& LineWriter::add(const char* name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

LineWriter& LineWriter::add(const char* name, std::string_view value) {
    key(name);
    appendQuoted(text_, value);
    return *this;
}

LineWriter& LineWriter::add(const char* name, const std::vector<std::string>& values) {
    key(name);
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            text_ += ',';
        appendQuoted(text_, values[i]);
    }
    text_ += ']';
    return *this;
}

std::string Line::str(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

std::int64_t Line::num(const std::string& key, std::int64_t fallback) const {
    const auto it = values.find(key);
    // Empty text has to be caught here: strtoll would stop at once on the terminator, and the
    // check below would take that for a valid 0.
    if (it == values.end() || it->second.empty())
        return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    // The whole text must be a number. "12" gives 12, while "true" or "12ab" leaves characters
    // over and gives the fallback.
    return *end == '\0' ? v : fallback;
}

std::optional<Line> parseLine(std::string_view text) {
    return Parser(text).object();
}

}  // namespace kvtapp::hid::recording
