// MD5 message digest (RFC 1321). Used for the firmware image trailer and the
// controller's challenge/answer handshake; not for anything secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tervane {

using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
public:
    Md5();
    void update(const void* data, std::size_t size);
    Md5Digest finish();  // the object must be reset() before it is used again
    void reset();

private:
    void transform(const std::uint8_t* block, std::size_t blocks);

    std::uint32_t state_[4];
    std::uint64_t length_ = 0;  // bytes hashed so far
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
};

Md5Digest md5(const void* data, std::size_t size);

// Lower-case hexadecimal text of a digest, 32 characters.
std::string toHex(const Md5Digest& digest);

}  // namespace tervane
