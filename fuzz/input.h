// Reading a fuzz input as a stream of small values. Reads past the end give
// zeros, so a short input is still a whole (if plain) case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tervane::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t remaining() const { return size_ - pos_; }

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return std::uint16_t(byte() | byte() << 8); }

    // Up to n bytes (fewer at the end of the input).
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, remaining());
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<std::uint8_t> rest() { return bytes(remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The input of the case being run, for simulated devices that read it on the
// bus's host thread while the target sets and clears it between cases.
struct SharedInput {
    std::mutex mutex;
    std::unique_ptr<Input> input;

    std::uint8_t byte() {
        std::lock_guard lock(mutex);
        return input && !input->empty() ? input->byte() : 0;
    }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::lock_guard lock(mutex);
        return input ? input->bytes(n) : std::vector<std::uint8_t>{};
    }
};

// The process's one SharedInput, never destroyed: the library's threads may
// still run when the process ends.
inline SharedInput& sharedInput() {
    static SharedInput* const s = new SharedInput;
    return *s;
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tervane::fuzz
