// A bounds-checked little-endian reader over bytes already in memory. File parsers read a chunk
// into a buffer and take every field through it, so that no record is ever laid over file
// memory and no read can run past the buffer. Control side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mirel
{

// Reads past the end yield zeros and make ok() false for good, so a record can be read field by
// field and checked once. Callers that must not consume a partial record check remaining()
// first.
class byte_reader
{
  public:
    byte_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }
    bool ok() const { return ok_; }

    uint8_t u8()
    {
        uint8_t b[1];
        return take(b, 1) ? b[0] : 0;
    }

    int8_t s8() { return static_cast<int8_t>(u8()); }

    uint16_t u16()
    {
        uint8_t b[2];
        return take(b, 2) ? static_cast<uint16_t>(b[0] | (b[1] << 8)) : 0;
    }

    int16_t s16() { return static_cast<int16_t>(u16()); }

    uint32_t u32()
    {
        uint8_t b[4];
        if (!take(b, 4))
            return 0;
        return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
               (static_cast<uint32_t>(b[3]) << 24);
    }

    // Copies @p n raw bytes (zeros when too few remain).
    void bytes(void *out, size_t n)
    {
        if (!take(out, n))
            std::memset(out, 0, n);
    }

    void skip(size_t n)
    {
        if (remaining() < n) {
            ok_ = false;
            return;
        }
        pos_ += n;
    }

  private:
    bool take(void *out, size_t n)
    {
        if (!ok_ || remaining() < n) {
            ok_ = false;
            return false;
        }
        if (n > 0)
            std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }

    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

enum class byte_order { little, big };

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr byte_order host_byte_order = byte_order::big;
#else
constexpr byte_order host_byte_order = byte_order::little;
#endif

// Bulk data such as sample frames is copied from the file as it lies there, little-endian 16-bit
// values, and then put into the order of a host with byte order @p host (this machine's by
// default): nothing to do on little-endian hosts, each value's two bytes exchanged on big-endian
// ones. Tests pass the other order to check the exchange on any machine.
inline void le16_to_host(int16_t *values, size_t count, byte_order host = host_byte_order)
{
    if (host == byte_order::little)
        return;
    for (size_t i = 0; i < count; i++) {
        const auto v = static_cast<uint16_t>(values[i]);
        values[i] = static_cast<int16_t>(static_cast<uint16_t>((v >> 8) | (v << 8)));
    }
}

} // namespace mirel
