// The file readers must read the same values on any byte order. Fields go through the
// little-endian byte reader, which builds values from bytes; bulk sample data is copied raw and
// then put into host order. Both are checked here for little- and big-endian hosts on whatever
// machine runs the test: a host of either order is simulated by building the 16-bit value it
// would see after a raw copy arithmetically from the bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sfont/byte_reader.h"

namespace
{

using mirel::byte_order;

// Bytes as they lie in a file, and the little-endian values they stand for.
struct Le16Case {
    uint8_t lo, hi;
    int16_t value;
};

const Le16Case le16_cases[] = {
    {0x34, 0x12, 0x1234},
    {0x00, 0x80, INT16_MIN},
    {0xFF, 0x7F, INT16_MAX},
    {0xFF, 0xFF, -1},
    {0x01, 0x00, 1},
    {0x00, 0x01, 256},
    {0xFE, 0xFF, -2},
};

// The 16-bit value a host of byte order @p host holds after copying the two bytes raw.
int16_t raw_copy_on(byte_order host, uint8_t first, uint8_t second)
{
    const unsigned v = host == byte_order::little ? first | (second << 8) : (first << 8) | second;
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

TEST(ByteOrder, HostOrderMatchesTheCompiler)
{
    const uint16_t one = 1;
    uint8_t bytes[2];
    std::memcpy(bytes, &one, 2);
    EXPECT_EQ(mirel::host_byte_order, bytes[0] == 1 ? byte_order::little : byte_order::big);
}

TEST(ByteOrder, SampleDataReachesEveryHostAsTheFileMeansIt)
{
    for (byte_order host : {byte_order::little, byte_order::big}) {
        SCOPED_TRACE(host == byte_order::little ? "little-endian host" : "big-endian host");
        std::vector<int16_t> frames;
        for (const Le16Case &c : le16_cases)
            frames.push_back(raw_copy_on(host, c.lo, c.hi));
        mirel::le16_to_host(frames.data(), frames.size(), host);
        for (size_t i = 0; i < frames.size(); i++)
            EXPECT_EQ(frames[i], le16_cases[i].value) << "bytes " << int(le16_cases[i].lo) << ", " << int(le16_cases[i].hi);
    }
}

// What the SoundFont reader does with sample data on this machine: a raw copy of the file's
// bytes, then the conversion for this host.
TEST(ByteOrder, RawCopyThenConversionOnThisMachine)
{
    std::vector<uint8_t> file;
    for (const Le16Case &c : le16_cases) {
        file.push_back(c.lo);
        file.push_back(c.hi);
    }
    std::vector<int16_t> frames(file.size() / 2);
    std::memcpy(frames.data(), file.data(), file.size());
    mirel::le16_to_host(frames.data(), frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(frames[i], le16_cases[i].value) << i;
}

TEST(ByteOrder, ByteReaderBuildsFieldsFromLittleEndianBytes)
{
    const uint8_t bytes[] = {0x34, 0x12, 0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x80, 0x9C};
    mirel::byte_reader r(bytes, sizeof bytes);
    EXPECT_EQ(r.u16(), 0x1234u);
    EXPECT_EQ(r.s16(), -2);
    EXPECT_EQ(r.u32(), 0x12345678u);
    EXPECT_EQ(r.u32(), 0x80000001u);
    EXPECT_EQ(r.s8(), -100);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u16(), 0u); // past the end: zero, and the reader stays failed
    EXPECT_FALSE(r.ok());
}

} // namespace
