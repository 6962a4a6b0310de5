// The channel record on its own: the two resets, the packed selection, key pitch and the ring
// of held mono notes.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "synth/channel.h"
#include "synth/tuning.h"

namespace {

// Lets unique_ptr free channels through delete_mirel_channel.
struct channel_deleter {
    void operator()(mirel_channel_t *c) const { delete_mirel_channel(c); }
};
using channel_ptr = std::unique_ptr<mirel_channel_t, channel_deleter>;

channel_ptr make_channel(int number)
{
    // Passes a null first argument and the channel number; the result is checked with ASSERT_TRUE
    // before use.
    return channel_ptr(new_mirel_channel(nullptr, number));
}

TEST(Channel, FullResetValues)
{
    channel_ptr c = make_channel(3);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cc[7], 100);
    EXPECT_EQ(c->cc[8], 64);
    EXPECT_EQ(c->cc[10], 64);
    EXPECT_EQ(c->cc[11], 127);
    EXPECT_EQ(c->cc[43], 127);
    EXPECT_EQ(c->cc[84], 255);
    for (int n : {98, 99, 100, 101})
        EXPECT_EQ(c->cc[n], 127) << n;
    for (int n = 70; n <= 79; n++)
        EXPECT_EQ(c->cc[n], 64) << n;
    EXPECT_EQ(c->cc[1], 0);
    EXPECT_EQ(c->pitch_bend, 8192);
    EXPECT_EQ(c->pitch_wheel_sensitivity, 2.0f);
    EXPECT_EQ(c->interp_method, 4);
    EXPECT_EQ(c->legato_mode, 1);
    EXPECT_EQ(c->prev_note, 255);
    EXPECT_EQ(c->mode_flags, 0) << "disabled until a group takes it in";
    EXPECT_EQ(c->channel_type, MIREL_CHANNEL_TYPE_MELODIC);
    // Channel number 9 starts as a drum channel and selects bank 128, while other numbers start
    // melodic.
    EXPECT_EQ(make_channel(9)->channel_type, MIREL_CHANNEL_TYPE_DRUM);
    int sfont, bank, prog;
    mirel_channel_get_sfont_bank_prog(make_channel(9).get(), &sfont, &bank, &prog);
    EXPECT_EQ(bank, 128);
}

TEST(Channel, ResetAllControllersKeepsWhatItShould)
{
    channel_ptr c = make_channel(0);
    // Every controller is set to 33, so the expectations below show which ones the partial reset
    // rewrites and which it keeps.
    for (int n = 0; n < 128; n++)
        c->cc[n] = 33;
    c->pitch_bend = 100;
    c->pitch_wheel_sensitivity = 12.0f;
    c->gen_offset[8] = 5.0;
    mirel_channel_set_override_gen(c.get(), 9, 3.0);
    c->key_pressure[60] = 9;

    // An argument of 1 asks for the partial reset: listed controllers keep 33, others are cleared
    // to 0, and 11, 43, 84 and 101 return to their start values. Bend is centred, and offsets,
    // overrides and key pressure are cleared.
    mirel_channel_init_ctrl(c.get(), 1);
    for (int n : {0, 7, 8, 10, 32, 39, 40, 42, 70, 75, 79, 91, 93, 95})
        EXPECT_EQ(c->cc[n], 33) << n;
    for (int n : {1, 2, 5, 64, 65, 66, 68, 90, 96, 119})
        EXPECT_EQ(c->cc[n], 0) << n;
    for (int n = 120; n < 128; n++)
        EXPECT_EQ(c->cc[n], 33) << "mode messages untouched: " << n;
    EXPECT_EQ(c->cc[11], 127);
    EXPECT_EQ(c->cc[43], 127);
    EXPECT_EQ(c->cc[84], 255);
    EXPECT_EQ(c->cc[101], 127);
    EXPECT_EQ(c->pitch_bend, 8192);
    EXPECT_EQ(c->pitch_wheel_sensitivity, 12.0f) << "Reset All Controllers keeps the bend range";
    EXPECT_EQ(c->gen_offset[8], 0.0);
    EXPECT_EQ(mirel_channel_get_override_gen(c.get(), 9, nullptr), 0);
    EXPECT_EQ(c->key_pressure[60], 0);

    // An argument of 0 performs the full reset, which also restores the bend range to 2 and volume
    // to 100 and clears the controllers the partial reset kept.
    mirel_channel_init_ctrl(c.get(), 0);
    EXPECT_EQ(c->pitch_wheel_sensitivity, 2.0f);
    EXPECT_EQ(c->cc[7], 100);
    EXPECT_EQ(c->cc[0], 0);
    EXPECT_EQ(c->cc[91], 0);
    EXPECT_EQ(c->cc[124], 0);
}

TEST(Channel, SelectionPacksThreeParts)
{
    channel_ptr c = make_channel(0);
    // The largest values of each part (1023, 16383, 255) come back unchanged, which shows the
    // three parts are packed without overlap.
    mirel_channel_set_sfont_bank_prog(c.get(), 1023, 16383, 255);
    int s, b, p;
    mirel_channel_get_sfont_bank_prog(c.get(), &s, &b, &p);
    EXPECT_EQ(s, 1023);
    EXPECT_EQ(b, 16383);
    EXPECT_EQ(p, 255);
    // -1 leaves that part unchanged, and a null output pointer is skipped on reading.
    mirel_channel_set_sfont_bank_prog(c.get(), -1, 5, -1);
    mirel_channel_get_sfont_bank_prog(c.get(), &s, &b, &p);
    EXPECT_EQ(s, 1023);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(p, 255);
    mirel_channel_set_sfont_bank_prog(c.get(), 2, -1, 128);
    mirel_channel_get_sfont_bank_prog(c.get(), &s, nullptr, &p);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(p, 128);
}

TEST(Channel, KeyPitchWithAndWithoutTuning)
{
    channel_ptr c = make_channel(0);
    // With no tuning, key pitch is key * 100 cents.
    EXPECT_EQ(mirel_channel_get_key_pitch(c.get(), 69), 6900.0);
    mirel_tuning_t *t = new_mirel_tuning("t", 0, 0);
    mirel_tuning_set_pitch(t, 69, 6905.5);
    c->gen_offset[MIREL_GEN_COARSETUNE] = 2.0;
    c->gen_offset[MIREL_GEN_FINETUNE] = -3.0;
    mirel_channel_set_tuning(c.get(), t);
    // With a tuning, the result is the tuning's pitch plus coarse tune * 100 plus fine tune:
    // 6905.5 + 200 - 3 = 7102.5.
    EXPECT_DOUBLE_EQ(mirel_channel_get_key_pitch(c.get(), 69), 6905.5 + 200.0 - 3.0);
    mirel_channel_init(c.get()); // releases the tuning
    EXPECT_EQ(c->tuning, nullptr);
}

// Follows next links from mono_first for mono_count steps, so it relies on the count rather than
// on any end marker.
std::vector<int> mono_notes(const mirel_channel_t *c)
{
    std::vector<int> notes;
    int i = c->mono_first;
    for (int n = 0; n < c->mono_count; n++) {
        notes.push_back(c->mono_list[i].note);
        i = c->mono_list[i].next;
    }
    return notes;
}

TEST(ChannelMonoList, AddBeyondTenDropsTheOldest)
{
    channel_ptr c = make_channel(0);
    for (int k = 0; k < 10; k++)
        mirel_channel_mono_list_add(c.get(), static_cast<uint8_t>(60 + k), 100, 0);
    EXPECT_EQ(c->mono_count, 10);
    EXPECT_TRUE(c->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING);
    // prev_note holds the note added before the newest one (68 before 69).
    EXPECT_EQ(c->prev_note, 68);
    // An eleventh note reuses the oldest entry, so 60 drops out and the count stays at 10.
    mirel_channel_mono_list_add(c.get(), 80, 100, 0);
    EXPECT_EQ(c->mono_count, 10);
    EXPECT_EQ(mono_notes(c.get()), (std::vector<int>{61, 62, 63, 64, 65, 66, 67, 68, 69, 80}));
    // Around the ring several times.
    for (int k = 0; k < 25; k++)
        mirel_channel_mono_list_add(c.get(), static_cast<uint8_t>(k), 1, 0);
    // After 25 more adds (0..24), only the last ten remain, in order of arrival.
    EXPECT_EQ(mono_notes(c.get()), (std::vector<int>{15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
}

TEST(ChannelMonoList, FindAndRemoveEverywhere)
{
    channel_ptr c = make_channel(0);
    for (int k : {60, 62, 64, 65, 67})
        mirel_channel_mono_list_add(c.get(), static_cast<uint8_t>(k), 100, 0);

    // Remove from the middle.
    int prev = -2;
    int i = mirel_channel_mono_list_find(c.get(), 64, &prev);
    ASSERT_GE(i, 0);
    EXPECT_EQ(c->mono_list[prev].note, 62);
    mirel_channel_mono_list_remove(c.get(), i, &prev);
    EXPECT_EQ(mono_notes(c.get()), (std::vector<int>{60, 62, 65, 67}));

    // Remove the oldest.
    i = mirel_channel_mono_list_find(c.get(), 60, &prev);
    ASSERT_EQ(i, c->mono_first);
    mirel_channel_mono_list_remove(c.get(), i, &prev);
    // Removing the head leaves prev at -1, meaning there is no entry before it.
    EXPECT_EQ(prev, -1);
    EXPECT_EQ(mono_notes(c.get()), (std::vector<int>{62, 65, 67}));

    // Remove the newest: prev_note remembers it.
    i = mirel_channel_mono_list_find(c.get(), 67, &prev);
    ASSERT_EQ(i, c->mono_last);
    mirel_channel_mono_list_remove(c.get(), i, &prev);
    EXPECT_EQ(c->prev_note, 67);
    EXPECT_EQ(mono_notes(c.get()), (std::vector<int>{62, 65}));
    EXPECT_TRUE(c->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING);

    EXPECT_EQ(mirel_channel_mono_list_find(c.get(), 99, &prev), -1);

    // The freed entries are reused: fill up again to ten and walk the whole ring.
    for (int k = 0; k < 8; k++)
        mirel_channel_mono_list_add(c.get(), static_cast<uint8_t>(40 + k), 1, 0);
    EXPECT_EQ(mono_notes(c.get()), (std::vector<int>{62, 65, 40, 41, 42, 43, 44, 45, 46, 47}));

    mirel_channel_mono_list_clear(c.get());
    EXPECT_EQ(c->mono_count, 0);
    // Clearing keeps the newest note in prev_note and clears the legato flag.
    EXPECT_EQ(c->prev_note, 47);
    EXPECT_FALSE(c->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING);
}

TEST(ChannelMonoList, OneNoteKeepsOnlyTheNewest)
{
    channel_ptr c = make_channel(0);
    // A last argument of 1 keeps only the newest note, and the replaced note becomes prev_note.
    mirel_channel_mono_list_add(c.get(), 60, 100, 1);
    mirel_channel_mono_list_add(c.get(), 62, 100, 1);
    EXPECT_EQ(mono_notes(c.get()), std::vector<int>{62});
    EXPECT_EQ(c->prev_note, 60);
}

} // namespace
