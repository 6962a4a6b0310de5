// System exclusive messages on a real synthesizer: GM, GS and XG resets, the GS rhythm part,
// MIDI Tuning Standard dumps and tuning changes, device ids, dry runs, and messages cut short.
// Every message is handed over in a buffer of exactly its size, so that reading past its end
// is caught by the sanitizers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "engine/voice.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/tuning.h"

namespace
{

using bytes = std::vector<uint8_t>;

// The GS checksum byte: the value that brings the sum of address, data and checksum to a
// multiple of 128.
uint8_t gs_checksum(const bytes &addr_and_data)
{
    int sum = 0;
    for (uint8_t b : addr_and_data)
        sum += b;
    // Tries each 7-bit value in turn. For gs_reset, the address and data 0x40, 0x00, 0x7F, 0x00
    // sum to 191, and 191 + 65 = 256, so the result is 0x41, its last byte.
    for (int c = 0; c < 128; c++)
        if ((sum + c) % 128 == 0)
            return static_cast<uint8_t>(c);
    return 0xFF;
}

// A GS DT1 message to device 0x10 with a correct checksum.
bytes gs_dt1(const bytes &addr_and_data)
{
    // The header is Roland id 0x41, device 0x10, model 0x42 and command 0x12. Other tests change
    // the model or command byte to get messages the synth leaves unhandled. The checksum covers
    // only the address and data, never this header.
    bytes msg = {0x41, 0x10, 0x42, 0x12};
    for (uint8_t b : addr_and_data)
        msg.push_back(b);
    msg.push_back(gs_checksum(addr_and_data));
    return msg;
}

// Messages are passed without their 0xF0 and 0xF7 framing bytes. GM On goes to the all-call id
// 0x7F, while GM2 On uses the synth's own id 0x10 and a different second sub-id.
const bytes gm_on = {0x7E, 0x7F, 0x09, 0x01};
const bytes gm2_on = {0x7E, 0x10, 0x09, 0x03};
const bytes gm_off = {0x7E, 0x7F, 0x09, 0x02};
// XG System On and XG parameter reset differ only in the address low byte, 0x7E or 0x7F, and both
// carry data 0x00.
const bytes xg_on = {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00};
const bytes xg_reset = {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7F, 0x00};
// GS mode set at address 0x40 0x00 0x7F. Data 0x00 enters GS and 0x7F leaves it for GM, as
// GsModeSet checks. The last byte is the checksum gs_checksum computes.
const bytes gs_reset = {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41};
const bytes gs_leave = {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x7F, 0x42};

// An MTS single note tuning change for program 3 with one entry: key 60 to 6050 cents.
const bytes mts_note = {0x7F, 0x10, 0x08, 0x02, 0x03, 0x01, 60, 60, 0x40, 0x00};
// The same change in the form with a bank byte, 0x02, ahead of the program.
const bytes mts_note_bank = {0x7F, 0x10, 0x08, 0x07, 0x02, 0x03, 0x01, 60, 60, 0x40, 0x00};
// Octave tuning, one-byte form: three channel mask bytes (here only channel 0), then twelve
// offsets from C to B centred on 64. The 74 at index 16 puts A 10 cents up.
const bytes mts_octave1 = {0x7E, 0x10, 0x08, 0x08, 0x00, 0x00, 0x01, 64, 64, 64, 64, 64, 64, 64, 64, 64, 74, 64, 64};
// Two-byte form: each of the twelve notes is an MSB/LSB pair around 0x40 0x00. The pair at indices
// 25 and 26 (A) is 0x50 0x00, which is +25 cents by the formula in
// OctaveTuningReachesMaskedChannels.
const bytes mts_octave2 = {0x7E, 0x10, 0x08, 0x09, 0x00, 0x00, 0x01, 0x40, 0, 0x40, 0, 0x40, 0, 0x40, 0, 0x40,
                           0,    0x40, 0,    0x40, 0,    0x40, 0,    0x40, 0, 0x50, 0, 0x40, 0, 0x40, 0};
// Bulk dump requests for program 5, one without a bank and one with bank 2. SysexDumpTest installs
// tunings at both places.
const bytes mts_dump_req = {0x7E, 0x10, 0x08, 0x00, 0x05};
const bytes mts_dump_req_bank = {0x7E, 0x10, 0x08, 0x03, 0x02, 0x05};

// Owns one synth, its settings and a host sound font, and drives sysex through exactly sized
// copies. The log comes from the LogTest base and is cleared once setup is done.
class SysexTest : public mirel_test::LogTest
{
  protected:
    // Defaults are GS bank selection, no verbose logging and device id 16, the id byte most
    // message constants carry.
    void SetUp() override { create("gs", 0, 16); }
    void TearDown() override { destroy(); }

    // Rebuilds everything, destroying the old synth first. A test can therefore call it again to
    // change bank style, verbosity or device id.
    void create(const char *bank_style, int verbose, int device_id)
    {
        destroy();
        settings = new_mirel_settings();
        ASSERT_NE(settings, nullptr);
        mirel_settings_setstr(settings, "synth.midi-bank-select", bank_style);
        mirel_settings_setint(settings, "synth.verbose", verbose);
        mirel_settings_setint(settings, "synth.device-id", device_id);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
        font = std::make_unique<mirel_test::HostSoundFont>();
        mirel_test::HostPreset melodic;
        melodic.name = "sine";
        melodic.data = mirel_test::sine_period(100);
        font->add_preset(melodic);
        // The drum preset is a copy of the same sine data in bank 128, so a channel switched to
        // drums has a preset to land on.
        mirel_test::HostPreset drums = melodic;
        drums.name = "drums";
        drums.bank = 128;
        font->add_preset(drums);
        ASSERT_NE(mirel_synth_add_sfont(synth, font->sfont()), MIREL_FAILED);
        // Clearing here keeps setup messages out of the counts the tests make.
        log.clear();
    }

    void destroy()
    {
        // The synth is deleted before the font and settings it was built with.
        delete_mirel_synth(synth);
        synth = nullptr;
        font.reset();
        delete_mirel_settings(settings);
        settings = nullptr;
    }

    // Sends a message from an exactly sized heap copy.
    int send(const bytes &msg, int dryrun = 0, int *handled = nullptr, char *response = nullptr,
             int *response_len = nullptr)
    {
        std::unique_ptr<char[]> data(new char[msg.size()]);
        std::memcpy(data.get(), msg.data(), msg.size());
        // The argument order is response, response length, handled, dry run. The returned status
        // is separate from the handled flag.
        return mirel_synth_sysex(synth, data.get(), static_cast<int>(msg.size()), response, response_len, handled,
                                 dryrun);
    }

    // Sends a message and reports whether it was handled.
    int handled_by(const bytes &msg, int dryrun = 0, int *result = nullptr)
    {
        // -1 is neither answer, so a call that never sets the flag shows up as a mismatch.
        int handled = -1;
        int r = send(msg, dryrun, &handled);
        if (result)
            *result = r;
        return handled;
    }

    int get_cc(int chan, int num)
    {
        int value = -1;
        EXPECT_EQ(mirel_synth_get_cc(synth, chan, num, &value), MIREL_OK);
        return value;
    }

    void get_bank_prog(int chan, int *bank, int *prog)
    {
        int font_id = -1;
        ASSERT_EQ(mirel_synth_get_program(synth, chan, &font_id, bank, prog), MIREL_OK);
    }

    std::vector<double> dump_pitch(int bank, int prog)
    {
        // Preset to -1 so any key the dump does not fill stands out.
        std::vector<double> pitch(128, -1.0);
        EXPECT_EQ(mirel_synth_tuning_dump(synth, bank, prog, nullptr, 0, pitch.data()), MIREL_OK);
        return pitch;
    }

    // Asks only for the status, with no name or pitch buffer. 0 means a tuning exists at that bank
    // and program.
    bool has_tuning(int bank, int prog) { return mirel_synth_tuning_dump(synth, bank, prog, nullptr, 0, nullptr) == 0; }

    mirel_voice_t *held_voice(int chan)
    {
        // Returns the first sounding voice on the channel, scanning every polyphony slot.
        for (int i = 0; i < synth->polyphony; i++)
            if (mirel_voice_is_on(synth->voices[i]) && mirel_voice_get_channel(synth->voices[i]) == chan)
                return synth->voices[i];
        return nullptr;
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    std::unique_ptr<mirel_test::HostSoundFont> font;
};

TEST_F(SysexTest, RejectsBadArgumentsAndIgnoresShortMessages)
{
    const char data[4] = {0x7E, 0x7F, 0x09, 0x01};
    char response[8];
    int response_len = 8;
    int handled = 5;
    // A null synth, null data and a zero length each fail. handled is set back to 0 from its
    // preset 5 even with no synth.
    EXPECT_EQ(mirel_synth_sysex(nullptr, data, 4, nullptr, nullptr, &handled, 0), MIREL_FAILED);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(mirel_synth_sysex(synth, nullptr, 4, nullptr, nullptr, nullptr, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_sysex(synth, data, 0, nullptr, nullptr, nullptr, 0), MIREL_FAILED);
    // A reply buffer without its length.
    handled = 5;
    EXPECT_EQ(mirel_synth_sysex(synth, data, 4, response, nullptr, &handled, 0), MIREL_FAILED);
    EXPECT_EQ(handled, 0);
    // The outputs are cleared even when the call fails.
    EXPECT_EQ(mirel_synth_sysex(nullptr, data, 4, response, &response_len, nullptr, 0), MIREL_FAILED);
    EXPECT_EQ(response_len, 0);

    // Prefixes of GM On with lengths 1 to 3 are too short to recognise. Each call succeeds,
    // nothing is handled and the bank style stays GS.
    for (int len = 1; len < 4; len++) {
        SCOPED_TRACE(len);
        int result = MIREL_FAILED;
        EXPECT_EQ(handled_by(bytes(gm_on.begin(), gm_on.begin() + len), 0, &result), 0);
        EXPECT_EQ(result, MIREL_OK);
    }
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GS);
}

TEST_F(SysexTest, UnknownMessagesAreIgnored)
{
    // Each message below returns MIREL_OK with handled 0. None changes the bank style, and none
    // creates a tuning table.
    const bytes cases[] = {
        {0x7E, 0x10, 0x06, 0x01},                                     // identity request
        {0x7F, 0x10, 0x04, 0x01, 0x00, 0x40},                         // master volume
        {0x7E, 0x10, 0x08, 0x05, 0x00},                               // unknown tuning message
        {0x7F, 0x10, 0x09, 0x01},                                     // GM sub-id as real-time
        {0x41, 0x10, 0x42, 0x11, 0x40, 0x00, 0x7F, 0x00, 0x00, 0x41}, // GS RQ1
        {0x41, 0x10, 0x45, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41},       // another Roland model
        {0x43, 0x10, 0x4B, 0x00, 0x00, 0x7E, 0x00},                   // another Yamaha model
        {0x43, 0x10, 0x4C, 0x00, 0x00, 0x00, 0x00},                   // XG parameter, not a reset
        {0x7D, 0x10, 0x08, 0x02},                                     // non-commercial
    };
    for (const auto &msg : cases) {
        SCOPED_TRACE(testing::PrintToString(msg));
        int result = MIREL_FAILED;
        EXPECT_EQ(handled_by(msg, 0, &result), 0);
        EXPECT_EQ(result, MIREL_OK);
    }
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GS);
    EXPECT_EQ(synth->tuning_banks, nullptr);
}

TEST_F(SysexTest, DeviceIdSelectsTheMessagesWeAnswer)
{
    struct device_case {
        int synth_id;
        uint8_t message_id;
        int handled;
    };
    // Columns are synth id, message id and expected handled flag. Id 16 answers 16 and 127 but not
    // 17 or 0. A synth set to 127 answers 5 and 127. A synth set to 0 answers 0 but not 16.
    const device_case cases[] = {
        {16, 16, 1}, {16, 127, 1}, {16, 17, 0}, {16, 0, 0}, {127, 5, 1}, {127, 127, 1}, {0, 0, 1}, {0, 16, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "synth " << c.synth_id << ", message " << int(c.message_id));
        create("gs", 0, c.synth_id);
        // GM System Off is used because it is handled without changing any state.
        EXPECT_EQ(handled_by({0x7E, c.message_id, 0x09, 0x02}), c.handled);
        // The filter holds for every family: a tuning change for another device is not applied.
        bytes note = mts_note;
        note[1] = c.message_id;
        EXPECT_EQ(handled_by(note), c.handled);
        // has_tuning(0, 3) is true only when the tuning change was taken.
        EXPECT_EQ(has_tuning(0, 3), c.handled == 1);
    }
}

TEST_F(SysexTest, GeneralMidiSystemOnResetsToGmStyle)
{
    // Starting from XG style with volume 10, both GM On forms switch to GM style and reset the
    // controllers.
    for (const bytes &msg : {gm_on, gm2_on}) {
        SCOPED_TRACE(testing::PrintToString(msg));
        create("xg", 0, 16);
        ASSERT_EQ(mirel_synth_cc(synth, 0, 7, 10), MIREL_OK);
        int result = MIREL_FAILED;
        EXPECT_EQ(handled_by(msg, 0, &result), 1);
        EXPECT_EQ(result, MIREL_OK);
        EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GM);
        EXPECT_EQ(get_cc(0, 7), 100); // the system reset restored the volume
    }

    // GM System Off is recognised but changes nothing.
    create("xg", 0, 16);
    ASSERT_EQ(mirel_synth_cc(synth, 0, 7, 10), MIREL_OK);
    EXPECT_EQ(handled_by(gm_off), 1);
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_XG);
    EXPECT_EQ(get_cc(0, 7), 10);
    // Not even a debug line is logged.
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_DEBUG), 0);
}

TEST_F(SysexTest, VerboseSystemOnMessagesAreLogged)
{
    create("gs", 1, 16);
    EXPECT_EQ(handled_by(gm_on), 1);
    // Log texts are matched exactly, so changing their wording breaks these counts.
    EXPECT_EQ(log.count(MIREL_LOG_INFO, "Processing SysEX GM / GM2 System ON message, bank selection mode is now gm."),
              1);
    EXPECT_EQ(handled_by(xg_on), 1);
    EXPECT_EQ(log.count(MIREL_LOG_INFO, "Processing SysEX XG message, bank selection mode is now xg."), 1);

    // GS mode set says what it would do only in a dry run.
    EXPECT_EQ(handled_by(gs_reset, 1), 1);
    EXPECT_EQ(handled_by(gs_leave, 1), 1);
    EXPECT_EQ(log.count(MIREL_LOG_INFO, "[DRYRUN] SysEX GS DT1: bank selection mode is now GS"), 1);
    EXPECT_EQ(log.count(MIREL_LOG_INFO, "[DRYRUN] SysEX GS DT1: bank selection mode is now GM"), 1);
    // A real GS mode set does not log the mode line, even with verbose 1, yet it still switches
    // the style.
    EXPECT_EQ(handled_by(gs_reset), 1);
    EXPECT_EQ(log.count(MIREL_LOG_INFO, "SysEX GS DT1: bank selection mode is now GS"), 0);
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GS);

    // Dry runs of GM and XG say nothing.
    log.clear();
    EXPECT_EQ(handled_by(gm_on, 1), 1);
    EXPECT_EQ(handled_by(xg_on, 1), 1);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_DEBUG), 0);
}

TEST_F(SysexTest, XgSystemOnAndParameterReset)
{
    struct xg_case {
        bytes msg;
        int result;
        int handled;
        int style;
    };
    // Columns are message, return status, handled flag and resulting style. The reset accepts
    // device 0x7F, needs data 0 and exactly seven bytes. A wrong value or length fails with
    // MIREL_FAILED; an unknown address returns MIREL_OK unhandled.
    const xg_case cases[] = {
        {xg_on, MIREL_OK, 1, MIREL_BANK_STYLE_XG},
        {xg_reset, MIREL_OK, 1, MIREL_BANK_STYLE_XG},
        {{0x43, 0x7F, 0x4C, 0x00, 0x00, 0x7E, 0x00}, MIREL_OK, 1, MIREL_BANK_STYLE_XG},
        {{0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x01}, MIREL_FAILED, 0, MIREL_BANK_STYLE_GS},       // value not 0
        {{0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0x00}, MIREL_FAILED, 0, MIREL_BANK_STYLE_GS}, // too long
        {{0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E}, MIREL_FAILED, 0, MIREL_BANK_STYLE_GS},             // too short
        {{0x43, 0x10, 0x4C, 0x00}, MIREL_FAILED, 0, MIREL_BANK_STYLE_GS},
        {{0x43, 0x10, 0x4C, 0x01, 0x00, 0x7E, 0x00}, MIREL_OK, 0, MIREL_BANK_STYLE_GS}, // other address
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.msg));
        create("gs", 0, 16);
        ASSERT_EQ(mirel_synth_cc(synth, 0, 7, 10), MIREL_OK);
        int result = -5;
        EXPECT_EQ(handled_by(c.msg, 0, &result), c.handled);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(synth->bank_select_style, c.style);
        // Volume 10 goes back to 100 only when the reset was handled.
        EXPECT_EQ(get_cc(0, 7), c.handled ? 100 : 10);
    }
}

TEST_F(SysexTest, GsModeSet)
{
    create("xg", 0, 16);
    EXPECT_EQ(handled_by(gs_reset), 1);
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GS);
    EXPECT_EQ(handled_by(gs_leave), 1);
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GM);
    EXPECT_EQ(gs_reset, gs_dt1({0x40, 0x00, 0x7F, 0x00})); // our checksum helper agrees

    // A GS reset also resets controllers, like GM On and XG On.
    ASSERT_EQ(mirel_synth_cc(synth, 0, 7, 10), MIREL_OK);
    EXPECT_EQ(handled_by(gs_reset), 1);
    EXPECT_EQ(get_cc(0, 7), 100);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_DEBUG), 0);
}

TEST_F(SysexTest, GsMessagesThatAreDropped)
{
    // 0x40 is one below the correct 0x41, which the expected log line names.
    bytes bad_checksum = gs_reset;
    bad_checksum.back() = 0x40;
    // A mode set with a fifth data byte, still summed correctly, so only its length is wrong.
    bytes long_mode_set = gs_dt1({0x40, 0x00, 0x7F, 0x00, 0x00});
    struct drop_case {
        bytes msg;
        const char *message;
    };
    // Each case fails, is not handled, logs exactly one INFO line and leaves volume and channel
    // type alone. The causes are a bad checksum, a missing checksum, a bare header, mode value 5,
    // an extra mode byte, rhythm value 3 and an extra rhythm byte.
    const drop_case cases[] = {
        {bad_checksum, "SysEx GS DT1: dropping message on addr 0x40007f due to incorrect checksum 0x40. Correct "
                       "checksum: 0x41"},
        {bytes(gs_reset.begin(), gs_reset.end() - 1), "SysEx GS DT1: message too short, dropping it."},
        {{0x41, 0x10, 0x42, 0x12}, "SysEx GS DT1: message too short, dropping it."},
        {gs_dt1({0x40, 0x00, 0x7F, 0x05}), "SysEx GS DT1: dropping invalid mode set message"},
        {long_mode_set, "SysEx GS DT1: dropping invalid mode set message"},
        {gs_dt1({0x40, 0x10, 0x15, 0x03}), "SysEx GS DT1: dropping invalid rhythm part message"},
        {gs_dt1({0x40, 0x10, 0x15, 0x01, 0x00}), "SysEx GS DT1: dropping invalid rhythm part message"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.msg));
        create("gs", 0, 16); // the rhythm part needs gs mode
        ASSERT_EQ(mirel_synth_cc(synth, 0, 7, 10), MIREL_OK);
        int result = MIREL_OK;
        EXPECT_EQ(handled_by(c.msg, 0, &result), 0);
        EXPECT_EQ(result, MIREL_FAILED);
        EXPECT_EQ(log.count(MIREL_LOG_INFO, c.message), 1);
        EXPECT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(get_cc(0, 7), 10);
        EXPECT_EQ(synth->channels[0]->channel_type, MIREL_CHANNEL_TYPE_MELODIC);
    }

    // Addresses we do not know are accepted and ignored once the checksum is right.
    log.clear();
    int result = MIREL_FAILED;
    EXPECT_EQ(handled_by(gs_dt1({0x40, 0x01, 0x30, 0x02}), 0, &result), 0);
    EXPECT_EQ(result, MIREL_OK);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_DEBUG), 0);
}

TEST_F(SysexTest, GsRhythmPartSwitchesChannelType)
{
    struct part_case {
        uint8_t part;
        uint8_t value;
        int chan;
        int type;
        int bank;
    };
    // Columns are part nibble, value, channel, expected type and bank. Part 0 maps to channel 9,
    // parts 1 to 9 to channels 0 to 8, and parts 10 to 15 to themselves. Values 1 and 2 give a
    // drum channel on bank 128; value 0 gives a melodic one on bank 0.
    const part_case cases[] = {
        {0, 1, 9, MIREL_CHANNEL_TYPE_DRUM, 128},   {0, 0, 9, MIREL_CHANNEL_TYPE_MELODIC, 0},
        {1, 2, 0, MIREL_CHANNEL_TYPE_DRUM, 128},   {9, 1, 8, MIREL_CHANNEL_TYPE_DRUM, 128},
        {10, 1, 10, MIREL_CHANNEL_TYPE_DRUM, 128}, {15, 2, 15, MIREL_CHANNEL_TYPE_DRUM, 128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "part " << int(c.part) << " value " << int(c.value));
        create("gs", 0, 16);
        ASSERT_EQ(mirel_synth_cc(synth, c.chan, 1, 50), MIREL_OK); // modulation: reset to 0
        ASSERT_EQ(mirel_synth_cc(synth, c.chan, 7, 30), MIREL_OK); // volume: kept
        // Program 5 is set so that the reset of the program to 0 is visible.
        ASSERT_EQ(mirel_synth_program_change(synth, c.chan, 5), MIREL_OK);
        log.clear();

        // The part sits in the low nibble of the middle address byte: part 9 gives 0x19 and drives
        // channel 8.
        EXPECT_EQ(handled_by(gs_dt1({0x40, static_cast<uint8_t>(0x10 | c.part), 0x15, c.value})), 1);
        EXPECT_EQ(synth->channels[c.chan]->channel_type, c.type);
        int bank = -1, prog = -1;
        get_bank_prog(c.chan, &bank, &prog);
        EXPECT_EQ(bank, c.bank);
        EXPECT_EQ(prog, 0);
        mirel_preset_t *preset = mirel_synth_get_channel_preset(synth, c.chan);
        ASSERT_NE(preset, nullptr);
        // The preset actually chosen comes from the matching bank of the host font.
        EXPECT_EQ(mirel_preset_get_banknum(preset), c.bank);
        EXPECT_EQ(get_cc(c.chan, 1), 0);
        EXPECT_EQ(get_cc(c.chan, 7), 30);
        EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "SysEx GS DT1: setting MIDI channel " + std::to_string(c.chan) +
                                                 " to type " + std::to_string(c.type)),
                  1);
    }
}

TEST_F(SysexTest, GsRhythmPartNeedsGsMode)
{
    // In any style but GS, rhythm part messages return MIREL_OK unhandled. Channel 9 is already
    // drum after create, so it is the channel 0 message whose unchanged type shows nothing was
    // applied.
    for (const char *style : {"xg", "gm", "mma"}) {
        SCOPED_TRACE(style);
        create(style, 0, 16);
        int result = MIREL_FAILED;
        EXPECT_EQ(handled_by(gs_dt1({0x40, 0x10, 0x15, 0x01}), 0, &result), 0);
        EXPECT_EQ(result, MIREL_OK);
        EXPECT_EQ(synth->channels[9]->channel_type, MIREL_CHANNEL_TYPE_DRUM);
        EXPECT_EQ(handled_by(gs_dt1({0x40, 0x11, 0x15, 0x01})), 0);
        EXPECT_EQ(synth->channels[0]->channel_type, MIREL_CHANNEL_TYPE_MELODIC);
    }
}

TEST_F(SysexTest, DryRunsRecogniseButChangeNothing)
{
    // Each of these is handled in a dry run and returns MIREL_OK. Style, volume, channel type and
    // tunings still stay as create left them.
    const bytes cases[] = {
        gm_on,    gm2_on,        xg_on,       xg_reset,    gs_reset, gs_leave, gs_dt1({0x40, 0x11, 0x15, 0x01}),
        mts_note, mts_note_bank, mts_octave1, mts_octave2,
    };
    for (const auto &msg : cases) {
        SCOPED_TRACE(testing::PrintToString(msg));
        create("gs", 0, 16);
        ASSERT_EQ(mirel_synth_cc(synth, 0, 7, 10), MIREL_OK);
        int result = MIREL_FAILED;
        EXPECT_EQ(handled_by(msg, 1, &result), 1);
        EXPECT_EQ(result, MIREL_OK);
        EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GS);
        EXPECT_EQ(get_cc(0, 7), 10);
        EXPECT_EQ(synth->channels[0]->channel_type, MIREL_CHANNEL_TYPE_MELODIC);
        EXPECT_EQ(synth->tuning_banks, nullptr);
        EXPECT_EQ(synth->channels[0]->tuning, nullptr);
    }
}

TEST_F(SysexTest, SingleNoteTuningChange)
{
    // Key 60 to 6050, key 61 left alone ("no change"), key 62 to just below 63 semitones,
    // key 69 a semitone up.
    const bytes msg = {0x7F, 0x10, 0x08, 0x02, 0x04, 0x04, 60,   60, 0x40, 0x00, 61,
                       127,  0x7F, 0x7F, 62,   62,   0x7F, 0x7F, 69, 70,   0x00, 0x00};
    // Program 4 with four entries of key, semitone, MSB and LSB. The fraction is (MSB * 128 + LSB)
    // / 16384 of a semitone, so 0x40 0x00 gives 8192 / 16384 = 50 cents. Semitone 127 with 0x7F
    // 0x7F means no change, so key 61 keeps its equal-tempered 6100.
    EXPECT_EQ(handled_by(msg), 1);
    std::vector<double> pitch = dump_pitch(0, 4);
    EXPECT_DOUBLE_EQ(pitch[60], 6050.0);
    EXPECT_DOUBLE_EQ(pitch[61], 6100.0);
    EXPECT_DOUBLE_EQ(pitch[62], 6200.0 + 100.0 * 16383.0 / 16384.0);
    EXPECT_DOUBLE_EQ(pitch[69], 7000.0);
    // Key 70 is not in the message and keeps 7000, the value key 69 now shares.
    EXPECT_DOUBLE_EQ(pitch[70], 7000.0);

    // The form with a bank.
    const bytes with_bank = {0x7E, 0x10, 0x08, 0x07, 0x05, 0x06, 0x01, 0x00, 0x01, 0x20, 0x00};
    // Bank 5, program 6: key 0 goes to semitone 1 with fraction 0x20 0x00 = 4096, a quarter
    // semitone, giving 125 cents.
    EXPECT_EQ(handled_by(with_bank), 1);
    EXPECT_DOUBLE_EQ(dump_pitch(5, 6)[0], 100.0 + 100.0 * (0x20 * 128) / 16384.0);

    // Only "no change" entries: recognised, nothing stored.
    EXPECT_EQ(handled_by({0x7F, 0x10, 0x08, 0x02, 0x07, 0x01, 60, 127, 0x7F, 0x7F}), 1);
    EXPECT_FALSE(has_tuning(0, 7));
}

TEST_F(SysexTest, MalformedTuningMessagesAreIgnored)
{
    // Each case returns MIREL_OK with handled 0, and no tuning table or channel tuning is created.
    // The causes are a length that disagrees with the entry count, a field byte with its high bit
    // set, or an octave message one byte short.
    const bytes cases[] = {
        {0x7F, 0x10, 0x08, 0x02, 0x03, 0x01, 60, 60, 0x40},             // shorter than its count says
        {0x7F, 0x10, 0x08, 0x02, 0x03, 0x01, 60, 60, 0x40, 0x00, 0x00}, // longer
        {0x7F, 0x10, 0x08, 0x02, 0x03, 0x02, 60, 60, 0x40, 0x00},       // count 2, one entry
        {0x7F, 0x10, 0x08, 0x02, 0x83, 0x01, 60, 60, 0x40, 0x00},       // program not 7-bit
        {0x7F, 0x10, 0x08, 0x02, 0x03, 0x01, 0x80, 60, 0x40, 0x00},     // key not 7-bit
        {0x7F, 0x10, 0x08, 0x02, 0x03, 0x01, 60, 60, 0x40, 0xFF},       // fraction not 7-bit
        {0x7F, 0x10, 0x08, 0x07, 0x80, 0x03, 0x01, 60, 60, 0x40, 0x00}, // bank not 7-bit
        {0x7F, 0x10, 0x08, 0x07, 0x00, 0x03, 0x01, 60, 60, 0x40},       // short, with bank
        {0x7E, 0x10, 0x08, 0x08, 0x00, 0x00, 0x01, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},       // 18 bytes
        {0x7E, 0x10, 0x08, 0x08, 0x80, 0x00, 0x01, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},   // mask
        {0x7E, 0x10, 0x08, 0x08, 0x00, 0x00, 0x01, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 0x90}, // offset
    };
    for (const auto &msg : cases) {
        SCOPED_TRACE(testing::PrintToString(msg));
        int result = MIREL_FAILED;
        EXPECT_EQ(handled_by(msg, 0, &result), 0);
        EXPECT_EQ(result, MIREL_OK);
    }
    EXPECT_EQ(synth->tuning_banks, nullptr);
    EXPECT_EQ(synth->channels[0]->tuning, nullptr);
}

TEST_F(SysexTest, RealTimeTuningChangeRetunesSoundingNotes)
{
    // Sets key 61 to exactly 6100, leaving pitches equal-tempered. It only creates tuning (0, 3)
    // so that it can be activated on channel 0.
    const bytes select = {0x7F, 0x10, 0x08, 0x02, 0x03, 0x01, 61, 61, 0x00, 0x00}; // creates (0, 3)
    ASSERT_EQ(handled_by(select), 1);
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 0, 0, 3, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    mirel_voice_t *voice = held_voice(0);
    ASSERT_NE(voice, nullptr);
    // A held note on key 60 starts at 6000 cents.
    ASSERT_DOUBLE_EQ(voice->gens[MIREL_GEN_PITCH].val, 6000.0);

    // Non-real-time: only later notes hear it.
    bytes later = mts_note;
    // 0x7E turns the real-time change into the non-real-time form. The table changes to 6050, but
    // the sounding voice keeps 6000.
    later[0] = 0x7E;
    ASSERT_EQ(handled_by(later), 1);
    EXPECT_DOUBLE_EQ(voice->gens[MIREL_GEN_PITCH].val, 6000.0);
    EXPECT_DOUBLE_EQ(mirel_channel_get_key_pitch(synth->channels[0], 60), 6050.0);

    // Real-time: the sounding note moves at once.
    const bytes now = {0x7F, 0x10, 0x08, 0x02, 0x03, 0x01, 60, 60, 0x20, 0x00};
    // Real-time form with fraction 0x20 0x00 = 4096 / 16384 = 25 cents, so the held voice moves to
    // 6025.
    ASSERT_EQ(handled_by(now), 1);
    EXPECT_DOUBLE_EQ(voice->gens[MIREL_GEN_PITCH].val, 6025.0);
}

TEST_F(SysexTest, OctaveTuningReachesMaskedChannels)
{
    // Mask bytes: 0x07 (only its low two bits count: channels 14, 15), 0x01 (channel 7),
    // 0x41 (channels 0 and 6).
    bytes one_byte = mts_octave1;
    // The third mask byte covers channels 0 to 6, the second channels 7 to 13, and the first
    // channels 14 and 15.
    one_byte[4] = 0x07;
    one_byte[5] = 0x01;
    one_byte[6] = 0x41;
    one_byte[7] = 64 + 10;  // C +10 cents
    one_byte[16] = 64 - 20; // A -20 cents
    ASSERT_EQ(handled_by(one_byte), 1);

    char name[32];
    std::vector<double> pitch(128);
    // The tuning lands at bank 0, program 0 under the name SYSEX. A sits at 6900 - 20 = 6880,
    // while A sharp, left at 64, stays 7000.
    ASSERT_EQ(mirel_synth_tuning_dump(synth, 0, 0, name, static_cast<int>(sizeof name), pitch.data()), MIREL_OK);
    EXPECT_STREQ(name, "SYSEX");
    EXPECT_DOUBLE_EQ(pitch[60], 6010.0);
    EXPECT_DOUBLE_EQ(pitch[69], 6880.0);
    EXPECT_DOUBLE_EQ(pitch[70], 7000.0);
    // Only the five masked channels get a tuning. The rest keep equal temperament, 6900 for key
    // 69.
    for (int chan = 0; chan < 16; chan++) {
        SCOPED_TRACE(chan);
        bool masked = chan == 0 || chan == 6 || chan == 7 || chan == 14 || chan == 15;
        EXPECT_EQ(synth->channels[chan]->tuning != nullptr, masked);
        EXPECT_DOUBLE_EQ(mirel_channel_get_key_pitch(synth->channels[chan], 69), masked ? 6880.0 : 6900.0);
    }

    // The two-byte form, 14 bits around 8192 in steps of 100/8192 cents: replaces the same
    // tuning, and the channels move along.
    bytes two_bytes = mts_octave2;
    // Clearing the last mask byte leaves all three bytes zero, so this message selects no channel.
    // The five channels still follow because they share the object in tuning_banks[0][0].
    two_bytes[6] = 0x00;
    two_bytes[7] = 0x50; // C: (0x2800 - 8192) / 81.92 = +25 cents
    two_bytes[8] = 0x00;
    // 0x3F7F is 8191, one step of 100 / 8192 cents below 8192.
    two_bytes[25] = 0x3F; // A: one step below the middle
    two_bytes[26] = 0x7F;
    ASSERT_EQ(handled_by(two_bytes), 1);
    pitch = dump_pitch(0, 0);
    EXPECT_DOUBLE_EQ(pitch[60], 6025.0);
    EXPECT_DOUBLE_EQ(pitch[69], 6900.0 - 100.0 / 8192.0);
    // B keeps its centre pair 0x40 0x00, so key 71 stays 7100.
    EXPECT_DOUBLE_EQ(pitch[71], 7100.0);
    EXPECT_DOUBLE_EQ(mirel_channel_get_key_pitch(synth->channels[15], 60), 6025.0);
    EXPECT_EQ(synth->channels[15]->tuning, synth->tuning_banks[0][0]);
    EXPECT_EQ(synth->tuning_banks[0][0]->refcount, 6); // the table and five channels
}

// One key of a bulk dump: semitone, fraction MSB and LSB.
struct dump_key {
    // The key number, the pitch installed for it in cents, and the three bytes the dump should
    // carry for it.
    int key;
    double pitch;
    uint8_t semitone, msb, lsb;
};

// Keys whose bytes are worked out by hand; the other keys stay equal-tempered (k, 0, 0).
const dump_key special_keys[] = {
    {0, -30.0, 0, 0, 0},                   // below the range: clamped
    {1, 100.0 + 100.0 / 16384.0, 1, 0, 1}, // the smallest step
    {60, 6050.0, 60, 0x40, 0x00},          // half a semitone
    {61, 6199.99, 61, 0x7F, 0x7E},         // fraction 16382
    {126, 20000.0, 127, 0x7F, 0x7F},       // above the range: clamped
    {127, 12799.99, 127, 0x7F, 0x7E},
};

// The reply a bulk dump request should produce, with bank (>= 0) or without.
bytes expected_dump(uint8_t device, int bank, uint8_t prog, const char (&name)[17])
{
    // Reply layout: 0x7E, device, sub-ids 0x08 0x01, optional bank, program, 16 name bytes, three
    // bytes for each of 128 keys, and a checksum. That makes 406 bytes, or 407 with a bank.
    bytes reply = {0x7E, device, 0x08, 0x01};
    if (bank >= 0)
        reply.push_back(static_cast<uint8_t>(bank));
    reply.push_back(prog);
    // Copies 16 of the 17 name bytes, so the terminating zero of a full 15-character name is
    // included.
    for (int i = 0; i < 16; i++)
        reply.push_back(static_cast<uint8_t>(name[i]));
    size_t key_start = reply.size();
    for (int k = 0; k < 128; k++) {
        uint8_t b[3] = {static_cast<uint8_t>(k), 0, 0};
        // Special keys override the equal-tempered bytes. Key 61 at 6199.99 lies 0.9999 * 16384 =
        // 16382.4 steps above 61, written as 0x7F 0x7E. Key 126 at 20000 clamps to 127, 0x7F,
        // 0x7F.
        for (const auto &s : special_keys)
            if (s.key == k) {
                b[0] = s.semitone;
                b[1] = s.msb;
                b[2] = s.lsb;
            }
        reply.insert(reply.end(), b, b + 3);
    }
    uint8_t sum = 0;
    if (bank >= 0) {
        // Everything after the universal id.
        for (size_t i = 1; i < reply.size(); i++)
            sum ^= reply[i];
    } else {
        // The header without the device id, the program and the key data.
        sum = 0x7E ^ 0x08 ^ 0x01 ^ prog;
        for (size_t i = key_start; i < reply.size(); i++)
            sum ^= reply[i];
    }
    // The XOR is cut to 7 bits so the checksum stays a data byte.
    reply.push_back(sum & 0x7F);
    return reply;
}

// Adds two installed key tunings, program 5 in banks 0 and 2, equal-tempered except for the
// special keys. It also adds a request helper that shows what the synth writes.
class SysexDumpTest : public SysexTest
{
  protected:
    void SetUp() override
    {
        SysexTest::SetUp();
        std::vector<double> pitch(128);
        for (int k = 0; k < 128; k++)
            pitch[static_cast<size_t>(k)] = 100.0 * k;
        for (const auto &s : special_keys)
            pitch[static_cast<size_t>(s.key)] = s.pitch;
        // Bank 0 answers requests without a bank, and bank 2 answers the request that names it.
        ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 5, "Just intonation in C", pitch.data(), 0), MIREL_OK);
        ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 2, 5, "short", pitch.data(), 0), MIREL_OK);
    }

    // Sends a request with a reply buffer of exactly @p capacity bytes.
    int request(const bytes &msg, int capacity, bytes *reply, int *handled, int dryrun = 0)
    {
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(capacity)]);
        // 0x55 marks bytes the synth did not write.
        std::memset(buffer.get(), 0x55, static_cast<size_t>(capacity));
        // len goes in as the capacity. It comes back as the reply length, as the size needed when
        // the buffer is too small, or as 0 with no reply.
        int len = capacity;
        send(msg, dryrun, handled, buffer.get(), &len);
        // A length beyond the capacity yields an empty reply rather than a read past the buffer.
        // The return value is that length, not the call status.
        reply->assign(buffer.get(), buffer.get() + (len <= capacity ? len : 0));
        return len;
    }
};

TEST_F(SysexDumpTest, BulkDumpReplies)
{
    // A 17-byte name buffer holds at most 15 characters; the rest of the 16 name bytes are zero.
    const char long_name[17] = "Just intonation";
    const char short_name[17] = "short";
    struct dump_case {
        bytes msg;
        bytes expected;
    };
    // A request sent to the all-call id 0x7F with bank 0 is answered with the synth's own id 16.
    const dump_case cases[] = {
        {mts_dump_req, expected_dump(16, -1, 5, long_name)},
        {mts_dump_req_bank, expected_dump(16, 2, 5, short_name)},
        {{0x7E, 0x7F, 0x08, 0x03, 0x00, 0x05}, expected_dump(16, 0, 5, long_name)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.msg));
        int handled = -1;
        bytes reply;
        int len = request(c.msg, static_cast<int>(c.expected.size()), &reply, &handled);
        EXPECT_EQ(len, static_cast<int>(c.expected.size()));
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(reply, c.expected);
    }
    // 4 + 1 + 16 + 384 + 1 = 406 without a bank, plus one for the bank byte.
    EXPECT_EQ(expected_dump(16, -1, 5, long_name).size(), 406u);
    EXPECT_EQ(expected_dump(16, 2, 5, long_name).size(), 407u);

    // A larger buffer receives the same reply.
    int handled = -1;
    bytes reply;
    EXPECT_EQ(request(mts_dump_req, 1000, &reply, &handled), 406);
    EXPECT_EQ(reply, expected_dump(16, -1, 5, long_name));
}

TEST_F(SysexDumpTest, DumpReplyCarriesOurDeviceId)
{
    create("gs", 0, 127);
    std::vector<double> pitch(128);
    for (int k = 0; k < 128; k++)
        pitch[static_cast<size_t>(k)] = 100.0 * k;
    for (const auto &s : special_keys)
        pitch[static_cast<size_t>(s.key)] = s.pitch;
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 5, "short", pitch.data(), 0), MIREL_OK);
    const char name[17] = "short";
    int handled = -1;
    bytes reply;
    // A synth with id 127 answers a request addressed to 0x33, and its reply carries 127.
    EXPECT_EQ(request({0x7E, 0x33, 0x08, 0x00, 0x05}, 406, &reply, &handled), 406);
    EXPECT_EQ(reply, expected_dump(127, -1, 5, name));
}

TEST_F(SysexDumpTest, DumpRequestsWithoutReply)
{
    int handled = -1;
    bytes reply;
    // One byte too small: fails and writes nothing.
    std::unique_ptr<char[]> small(new char[405]);
    std::memset(small.get(), 0x55, 405);
    int len = 405;
    EXPECT_EQ(send(mts_dump_req, 0, &handled, small.get(), &len), MIREL_FAILED);
    EXPECT_EQ(handled, 0);
    // The too-small call fails but reports 406, the size needed, and leaves every byte at 0x55.
    EXPECT_EQ(len, 406);
    for (int i = 0; i < 405; i++)
        ASSERT_EQ(small[static_cast<size_t>(i)], 0x55);
    len = 406;
    EXPECT_EQ(send(mts_dump_req_bank, 0, &handled, small.get(), &len), MIREL_FAILED);
    // The bank form needs one byte more, 407.
    EXPECT_EQ(len, 407);

    // Dry run: the reply size, nothing written.
    EXPECT_EQ(request(mts_dump_req, 406, &reply, &handled, 1), 406);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(reply, bytes(406, 0x55));
    EXPECT_EQ(request(mts_dump_req_bank, 407, &reply, &handled, 1), 407);
    EXPECT_EQ(handled, 1);

    // No tuning there: no reply, not handled.
    EXPECT_EQ(request({0x7E, 0x10, 0x08, 0x00, 0x06}, 406, &reply, &handled), 0);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(request({0x7E, 0x10, 0x08, 0x03, 0x01, 0x05}, 407, &reply, &handled), 0);
    EXPECT_EQ(handled, 0);

    // Malformed requests and requests without a reply buffer are ignored.
    const bytes ignored[] = {
        {0x7E, 0x10, 0x08, 0x00, 0x05, 0x00}, {0x7E, 0x10, 0x08, 0x00, 0x85},       {0x7E, 0x10, 0x08, 0x03, 0x00},
        {0x7E, 0x10, 0x08, 0x03, 0x80, 0x05}, {0x7E, 0x10, 0x08, 0x03, 0x00, 0x85},
    };
    for (const auto &msg : ignored) {
        SCOPED_TRACE(testing::PrintToString(msg));
        int result = MIREL_FAILED;
        len = request(msg, 407, &reply, &handled);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(handled, 0);
        result = send(msg, 0, &handled);
        EXPECT_EQ(result, MIREL_OK);
    }
    int result = MIREL_FAILED;
    len = 406;
    EXPECT_EQ(handled_by(mts_dump_req, 0, &result), 0);
    EXPECT_EQ(result, MIREL_OK);
    // A length pointer without a buffer is cleared to 0, and the request stays unhandled.
    result = send(mts_dump_req, 0, &handled, nullptr, &len);
    EXPECT_EQ(result, MIREL_OK);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(len, 0);
}

TEST_F(SysexTest, TruncatedMessagesAreNeverHandled)
{
    // Every recognised message, cut to each shorter length.
    const bytes full[] = {
        gm_on,        xg_on,
        gs_reset,     gs_dt1({0x40, 0x11, 0x15, 0x01}),
        mts_note,     mts_note_bank,
        mts_octave1,  mts_octave2,
        mts_dump_req, mts_dump_req_bank,
    };
    for (const auto &msg : full) {
        for (size_t len = 1; len < msg.size(); len++) {
            bytes cut(msg.begin(), msg.begin() + static_cast<long>(len));
            SCOPED_TRACE(testing::PrintToString(cut));
            int handled = -1;
            char response[500];
            // 500 bytes holds any reply, so a missing reply cannot be due to capacity.
            int response_len = sizeof response;
            // The status is not checked: a cut XG or GS message fails while a cut GM message
            // returns MIREL_OK, as the tests above expect.
            send(cut, 0, &handled, response, &response_len);
            EXPECT_EQ(handled, 0);
            EXPECT_EQ(response_len, 0);
        }
    }
    // No prefix changed the style, created a tuning or switched a channel type.
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GS);
    EXPECT_EQ(synth->tuning_banks, nullptr);
    EXPECT_EQ(synth->channels[0]->channel_type, MIREL_CHANNEL_TYPE_MELODIC);
}

} // namespace
