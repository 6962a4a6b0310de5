/*
 * Checks the 63-row generator table, the text labels for generator numbers, the NRPN offsets and
 * the reset of a voice's generator array. The local expected_rows table is the reference that most
 * tests walk. Its index doubles as the generator number, so each row must sit at the index given
 * by its num. The reset tests first fill the array with values that differ from every default, so
 * a field the reset skips shows up. One of them takes its offsets for each generator from a
 * zero-initialised mirel_channel_t.
 */
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "synth/channel.h"

namespace {

// One expected row of mirel_gen_info. Here nrpn_scale is the multiplier for an NRPN data value,
// and def is the value a reset writes.
struct gen_row {
    int num;
    const char *name;
    int nrpn_scale;
    float min;
    float max;
    float def;
};

// The generator table as the design gives it, row by row.
const gen_row expected_rows[] = {
    {0, "STARTADDROFS", 1, 0, 1e10f, 0},
    {1, "ENDADDROFS", 1, -1e10f, 0, 0},
    {2, "STARTLOOPADDROFS", 1, -1e10f, 1e10f, 0},
    {3, "ENDLOOPADDROFS", 1, -1e10f, 1e10f, 0},
    {4, "STARTADDRCOARSEOFS", 1, 0, 1e10f, 0},
    {5, "MODLFOTOPITCH", 2, -12000, 12000, 0},
    {6, "VIBLFOTOPITCH", 2, -12000, 12000, 0},
    {7, "MODENVTOPITCH", 2, -12000, 12000, 0},
    {8, "FILTERFC", 2, 1500, 13500, 13500},
    {9, "FILTERQ", 1, 0, 960, 0},
    {10, "MODLFOTOFILTERFC", 2, -12000, 12000, 0},
    {11, "MODENVTOFILTERFC", 2, -12000, 12000, 0},
    {12, "ENDADDRCOARSEOFS", 1, -1e10f, 0, 0},
    {13, "MODLFOTOVOL", 1, -960, 960, 0},
    {14, "UNUSED1", 0, 0, 0, 0},
    {15, "CHORUSSEND", 1, 0, 1000, 0},
    {16, "REVERBSEND", 1, 0, 1000, 0},
    {17, "PAN", 1, -500, 500, 0},
    {18, "UNUSED2", 0, 0, 0, 0},
    {19, "UNUSED3", 0, 0, 0, 0},
    {20, "UNUSED4", 0, 0, 0, 0},
    {21, "MODLFODELAY", 2, -12000, 5000, -12000},
    {22, "MODLFOFREQ", 4, -16000, 4500, 0},
    {23, "VIBLFODELAY", 2, -12000, 5000, -12000},
    {24, "VIBLFOFREQ", 4, -16000, 4500, 0},
    {25, "MODENVDELAY", 2, -12000, 5000, -12000},
    {26, "MODENVATTACK", 2, -12000, 8000, -12000},
    {27, "MODENVHOLD", 2, -12000, 5000, -12000},
    {28, "MODENVDECAY", 2, -12000, 8000, -12000},
    {29, "MODENVSUSTAIN", 1, 0, 1000, 0},
    {30, "MODENVRELEASE", 2, -12000, 8000, -12000},
    {31, "KEYTOMODENVHOLD", 1, -1200, 1200, 0},
    {32, "KEYTOMODENVDECAY", 1, -1200, 1200, 0},
    {33, "VOLENVDELAY", 2, -12000, 5000, -12000},
    {34, "VOLENVATTACK", 2, -12000, 8000, -12000},
    {35, "VOLENVHOLD", 2, -12000, 5000, -12000},
    {36, "VOLENVDECAY", 2, -12000, 8000, -12000},
    {37, "VOLENVSUSTAIN", 1, 0, 1440, 0},
    {38, "VOLENVRELEASE", 2, -12000, 8000, -12000},
    {39, "KEYTOVOLENVHOLD", 1, -1200, 1200, 0},
    {40, "KEYTOVOLENVDECAY", 1, -1200, 1200, 0},
    {41, "INSTRUMENT", 0, 0, 0, 0},
    {42, "RESERVED1", 0, 0, 0, 0},
    {43, "KEYRANGE", 0, 0, 127, 0},
    {44, "VELRANGE", 0, 0, 127, 0},
    {45, "STARTLOOPADDRCOARSEOFS", 1, -1e10f, 1e10f, 0},
    {46, "KEYNUM", 0, 0, 127, -1},
    {47, "VELOCITY", 1, 0, 127, -1},
    {48, "ATTENUATION", 1, 0, 1440, 0},
    {49, "RESERVED2", 0, 0, 0, 0},
    {50, "ENDLOOPADDRCOARSEOFS", 1, -1e10f, 1e10f, 0},
    {51, "COARSETUNE", 1, -120, 120, 0},
    {52, "FINETUNE", 1, -99, 99, 0},
    {53, "SAMPLEID", 0, 0, 0, 0},
    {54, "SAMPLEMODE", 0, 0, 0, 0},
    {55, "RESERVED3", 0, 0, 0, 0},
    {56, "SCALETUNE", 1, 0, 1200, 100},
    {57, "EXCLUSIVECLASS", 0, 0, 0, 0},
    {58, "OVERRIDEROOTKEY", 0, 0, 127, -1},
    {59, "PITCH", 0, 0, 127, 0},
    {60, "CUSTOM_BALANCE", 0, -960, 960, 0},
    {61, "CUSTOM_FILTERFC", 2, 0, 22050, 0},
    {62, "CUSTOM_FILTERQ", 1, 0, 960, 0},
};

// Both the enum end marker and the local table must hold 63 entries. Only then does the loop cover
// the whole library table.
TEST(GenTable, HasSixtyThreeRowsAsDesigned)
{
    ASSERT_EQ(MIREL_GEN_LAST, 63);
    ASSERT_EQ(sizeof expected_rows / sizeof expected_rows[0], 63u);
    for (const gen_row &row : expected_rows) {
        SCOPED_TRACE(row.name);
        // The table is indexed by generator number. The next check also confirms that each entry
        // records its own index.
        const mirel_gen_info_t &info = mirel_gen_info[row.num];
        EXPECT_EQ(info.num, row.num);
        EXPECT_STREQ(info.name, row.name);
        EXPECT_EQ(info.nrpn_scale, row.nrpn_scale);
        EXPECT_EQ(info.min, row.min);
        EXPECT_EQ(info.max, row.max);
        EXPECT_EQ(info.def, row.def);
    }
}

TEST(GenTable, EnumNumbersMatchTheDesign)
{
    EXPECT_EQ(MIREL_GEN_FILTERFC, 8);
    EXPECT_EQ(MIREL_GEN_PAN, 17);
    EXPECT_EQ(MIREL_GEN_KEYNUM, 46);
    EXPECT_EQ(MIREL_GEN_VELOCITY, 47);
    EXPECT_EQ(MIREL_GEN_ATTENUATION, 48);
    EXPECT_EQ(MIREL_GEN_SAMPLEMODE, 54);
    EXPECT_EQ(MIREL_GEN_OVERRIDEROOTKEY, 58);
    EXPECT_EQ(MIREL_GEN_PITCH, 59);
    EXPECT_EQ(MIREL_GEN_CUSTOM_FILTERQ, 62);
}

TEST(GenLabel, NamesForValidNumbers)
{
    for (const gen_row &row : expected_rows)
        EXPECT_STREQ(mirel_gen_label(row.num), row.name) << row.num;
}

// Numbers outside 0..62 come back as decimal text, including both int extremes. The longest is
// eleven characters plus the terminator.
TEST(GenLabel, OtherNumbersAreFormatted)
{
    EXPECT_STREQ(mirel_gen_label(63), "63");
    EXPECT_STREQ(mirel_gen_label(-1), "-1");
    EXPECT_STREQ(mirel_gen_label(1000), "1000");
    EXPECT_STREQ(mirel_gen_label(INT_MIN), "-2147483648");
    EXPECT_STREQ(mirel_gen_label(INT_MAX), "2147483647");
}

// Formatted labels live in one shared buffer, so a second call overwrites the text the first call
// returned.
TEST(GenLabel, OneBufferIsSharedByAllCalls)
{
    const char *first = mirel_gen_label(100);
    const char *second = mirel_gen_label(200);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "200");
    // Table names are not in that buffer.
    EXPECT_NE(mirel_gen_label(0), first);
    EXPECT_STREQ(first, "200");
}

TEST(GenNrpn, OffsetsForEveryGeneratorAndEdgeValues)
{
    // The data values cover both int extremes, the centre 8192, the 14-bit maximum 16383 and
    // values above it.
    const int data_values[] = {INT_MIN, -1, 0, 1, 100, 8191, 8192, 8193, 16383, 16384, 16385, 20000, INT_MAX};
    for (const gen_row &row : expected_rows) {
        for (int data : data_values) {
            // The expected offset clamps data to 0..16384 (not 16383), subtracts the centre 8192
            // and multiplies by the row's scale. For example, 20000 with scale 2 gives (16384 -
            // 8192) * 2 = 16384.
            long clamped = data < 0 ? 0 : (data > 16384 ? 16384 : data);
            double expected = static_cast<double>((clamped - 8192) * row.nrpn_scale);
            EXPECT_EQ(mirel_gen_nrpn_offset(row.num, data), expected) << row.name << " data " << data;
        }
    }
}

TEST(GenNrpn, FilterCutoffEdges)
{
    // FILTERFC has scale 2. Data 0 gives -8192 * 2 = -16384, and 16383 gives 8191 * 2 = 16382.
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_FILTERFC, 0), -16384.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_FILTERFC, 8192), 0.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_FILTERFC, 16383), 16382.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_FILTERFC, 20000), 16384.0);
}

TEST(GenNrpn, ScalesOfOneTwoFourAndZero)
{
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_ATTENUATION, 0), -8192.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_ATTENUATION, 16384), 8192.0);
    // Scale 4: 0 gives -8192 * 4 = -32768, and 16383 gives 8191 * 4 = 32764. A scale of 0, as for
    // KEYRANGE and SAMPLEMODE, always gives 0.
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_MODLFOFREQ, 0), -32768.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_VIBLFOFREQ, 16383), 32764.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_KEYRANGE, 0), 0.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(MIREL_GEN_SAMPLEMODE, 16383), 0.0);
}

TEST(GenNrpn, NumbersOutsideTheTableGiveZero)
{
    // Generator numbers outside the table give 0 whatever the data.
    EXPECT_EQ(mirel_gen_nrpn_offset(-1, 0), 0.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(63, 0), 0.0);
    EXPECT_EQ(mirel_gen_nrpn_offset(1000, 16383), 0.0);
}

TEST(GenReset, WithoutChannelGivesDefaults)
{
    // Every field starts away from its reset value, so each expectation below can only pass if the
    // reset actually wrote that field.
    mirel_gen_t gens[MIREL_GEN_LAST];
    for (mirel_gen_t &g : gens) {
        g.flags = MIREL_GEN_FLAG_SET;
        g.val = 12.5;
        g.mod = -3.0;
        g.nrpn = 7.0;
    }
    // Passing no channel gives every nrpn field a value of 0.
    mirel_gen_reset_all(gens, nullptr);
    for (const gen_row &row : expected_rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gens[row.num].flags, MIREL_GEN_FLAG_UNSET);
        EXPECT_EQ(gens[row.num].val, static_cast<double>(row.def));
        EXPECT_EQ(gens[row.num].mod, 0.0);
        EXPECT_EQ(gens[row.num].nrpn, 0.0);
    }
    // Spot checks of the defaults that are not zero.
    EXPECT_EQ(gens[MIREL_GEN_FILTERFC].val, 13500.0);
    EXPECT_EQ(gens[MIREL_GEN_SCALETUNE].val, 100.0);
    EXPECT_EQ(gens[MIREL_GEN_KEYNUM].val, -1.0);
    EXPECT_EQ(gens[MIREL_GEN_VOLENVRELEASE].val, -12000.0);
}

TEST(GenReset, WithChannelTakesItsOffsets)
{
    mirel_channel_t channel{};
    // Offsets run from -100 for generator 0 to 520 for generator 62, so each value is different
    // and a swapped index would show.
    for (int i = 0; i < MIREL_GEN_LAST; i++)
        channel.gen_offset[i] = 10.0 * i - 100.0;
    mirel_gen_t gens[MIREL_GEN_LAST];
    // Filling every byte with 0xff leaves the doubles as NaN, which equals no expected value.
    std::memset(gens, 0xff, sizeof gens);
    // The reset copies each channel gen_offset into nrpn. The val field still comes from the table
    // default, and mod is still 0.
    mirel_gen_reset_all(gens, &channel);
    for (int i = 0; i < MIREL_GEN_LAST; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gens[i].flags, MIREL_GEN_FLAG_UNSET);
        EXPECT_EQ(gens[i].val, static_cast<double>(expected_rows[i].def));
        EXPECT_EQ(gens[i].mod, 0.0);
        EXPECT_EQ(gens[i].nrpn, 10.0 * i - 100.0);
    }
}

} // namespace
