// Effects, generator offsets and default modulators through the synthesizer.
#include <gtest/gtest.h>

#include "engine/chorus.h"
#include "engine/gen.h"
#include "engine/mod.h"
#include "engine/rvoice_mixer.h"
#include "mirelsynth.h"
#include "support/log_capture.h"
#include "synth/synth.h"

namespace {

// Fixture for effects and control tests. Settings are built when the fixture is constructed, so
// SetUp can change them before the synthesizer is created from them; TearDown frees both.
class EffectsControl : public mirel_test::LogTest {
protected:
    void SetUp() override
    {
        // Two effects groups make indices 0 and 1 valid, so the tests can use group 2 as the first
        // index that is out of range.
        mirel_settings_setint(settings, "synth.effects-groups", 2);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
    }
    void TearDown() override
    {
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }
    // Rendering one block of 64 frames lets the mixer take the queued changes. Tests read mixer
    // fields such as fx[].chorus only after calling this.
    void apply()
    {
        float l[64], r[64];
        mirel_synth_write_float(synth, 64, l, 0, 1, r, 0, 1);
    }
    mirel_settings_t *settings = new_mirel_settings();
    mirel_synth_t *synth = nullptr;
};

TEST_F(EffectsControl, DefaultsComeFromTheSettings)
{
    EXPECT_EQ(mirel_synth_get_reverb_roomsize(synth), 0.5);
    EXPECT_EQ(mirel_synth_get_reverb_damp(synth), static_cast<double>(0.3f));
    EXPECT_EQ(mirel_synth_get_reverb_level(synth), static_cast<double>(0.7f));
    EXPECT_EQ(mirel_synth_get_chorus_nr(synth), 3);
    EXPECT_EQ(mirel_synth_get_chorus_depth(synth), 4.25);
    EXPECT_EQ(mirel_synth_get_chorus_type(synth), 0);
    double v = 0;
    // Group 1 has never been set, so it reports the synthesizer-wide default level.
    EXPECT_EQ(mirel_synth_get_reverb_group_level(synth, 1, &v), MIREL_OK);
    EXPECT_EQ(v, static_cast<double>(0.7f));
    EXPECT_EQ(synth->event_queue->mixer->reverb_enabled, 1);
    EXPECT_EQ(synth->event_queue->mixer->chorus_enabled, 1);
}

// One range check: the setter to call, the value to pass and the result it must return.
struct range_case {
    int (*set)(mirel_synth_t *, double);
    double value;
    int result;
};

TEST_F(EffectsControl, SingleParametersAreRangeChecked)
{
    // The cases straddle each limit. A room size of 1.0 passes and 1.5 fails; a width of 100.0
    // passes and 100.5 fails.
    const range_case cases[] = {
        {mirel_synth_set_reverb_roomsize, 1.5, MIREL_FAILED}, {mirel_synth_set_reverb_roomsize, 1.0, MIREL_OK},
        {mirel_synth_set_reverb_damp, -0.1, MIREL_FAILED},    {mirel_synth_set_reverb_width, 100.0, MIREL_OK},
        {mirel_synth_set_reverb_width, 100.5, MIREL_FAILED},  {mirel_synth_set_reverb_level, 0.0, MIREL_OK},
        {mirel_synth_set_chorus_level, 10.5, MIREL_FAILED},   {mirel_synth_set_chorus_speed, 0.05, MIREL_FAILED},
        {mirel_synth_set_chorus_speed, 5.0, MIREL_OK},        {mirel_synth_set_chorus_depth, 256.0, MIREL_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.set(synth, c.value), c.result);
    }
    // Only accepted calls store a value. Room size 1.5 was rejected, so the earlier accepted 1.0
    // is still in effect.
    EXPECT_EQ(mirel_synth_get_reverb_roomsize(synth), 1.0);
    EXPECT_EQ(mirel_synth_set_chorus_nr(synth, 100), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_chorus_nr(synth, 99), MIREL_OK);
    EXPECT_EQ(mirel_synth_set_chorus_type(synth, 2), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_chorus_type(synth, 1), MIREL_OK);
    EXPECT_EQ(mirel_synth_get_chorus_type(synth), 1);
    EXPECT_EQ(mirel_synth_set_reverb(synth, 1.5, 0.2, 0.3, 0.4), MIREL_OK) << "all at once: no range check";
    EXPECT_EQ(mirel_synth_get_reverb_roomsize(synth), 1.5);
    // Rejected values return MIREL_FAILED without writing any log entry.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(EffectsControl, GroupValuesAndAllGroupValues)
{
    ASSERT_EQ(mirel_synth_set_reverb_level(synth, 0.5), MIREL_OK);
    // Setting group 0 leaves the synthesizer-wide level at 0.5. Group 1 and the all-groups index
    // -1 both still read 0.5.
    ASSERT_EQ(mirel_synth_set_reverb_group_level(synth, 0, 0.3), MIREL_OK);
    EXPECT_EQ(mirel_synth_get_reverb_level(synth), 0.5);
    double v = 0;
    mirel_synth_get_reverb_group_level(synth, 0, &v);
    EXPECT_EQ(v, 0.3);
    mirel_synth_get_reverb_group_level(synth, 1, &v);
    EXPECT_EQ(v, 0.5);
    mirel_synth_get_reverb_group_level(synth, -1, &v);
    EXPECT_EQ(v, 0.5);
    // With two groups, index 2 fails for both set and get, and a null out pointer also fails.
    EXPECT_EQ(mirel_synth_set_reverb_group_level(synth, 2, 0.3), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_reverb_group_level(synth, 2, &v), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_reverb_group_level(synth, 0, nullptr), MIREL_FAILED);

    // The per-group chorus count changes only group 1. After apply, mixer fx[1] has 7 blocks while
    // fx[0] keeps the global 3.
    ASSERT_EQ(mirel_synth_set_chorus_group_nr(synth, 1, 7), MIREL_OK);
    int n = 0;
    mirel_synth_get_chorus_group_nr(synth, 1, &n);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(mirel_synth_get_chorus_nr(synth), 3);
    apply();
    EXPECT_EQ(synth->event_queue->mixer->fx[1].chorus->number_blocks, 7);
    EXPECT_EQ(synth->event_queue->mixer->fx[0].chorus->number_blocks, 3);
}

TEST_F(EffectsControl, SwitchesPerGroupAndMixerWide)
{
    // Turning off group 0 alone leaves group 1, the mixer-wide switch and the synthesizer's switch
    // all on.
    ASSERT_EQ(mirel_synth_reverb_on(synth, 0, 0), MIREL_OK);
    apply();
    mirel_rvoice_mixer_t *m = synth->event_queue->mixer;
    EXPECT_EQ(m->fx[0].reverb_on, 0);
    EXPECT_EQ(m->fx[1].reverb_on, 1);
    EXPECT_EQ(m->reverb_enabled, 1);
    EXPECT_EQ(synth->reverb_enabled, 1) << "a single group leaves the synthesizer's switch alone";
    // Group -1 addresses every group and also clears both the mixer-wide and the synthesizer
    // switches.
    ASSERT_EQ(mirel_synth_reverb_on(synth, -1, 0), MIREL_OK);
    apply();
    EXPECT_EQ(m->reverb_enabled, 0);
    EXPECT_EQ(synth->reverb_enabled, 0);
    mirel_synth_set_chorus_on(synth, 0);
    apply();
    EXPECT_EQ(m->chorus_enabled, 0);
    EXPECT_EQ(m->fx[0].chorus_on, 1) << "the mixer-wide switch leaves group switches alone";
    // Group 5 lies beyond the two configured groups, so the call fails.
    EXPECT_EQ(mirel_synth_chorus_on(synth, 5, 1), MIREL_FAILED);
}

TEST_F(EffectsControl, GeneratorOffsets)
{
    // Generator offsets are kept per channel, so channel 1 still reads 0 after channel 0 is set.
    EXPECT_EQ(mirel_synth_set_gen(synth, 0, MIREL_GEN_FILTERFC, -1200.0f), MIREL_OK);
    EXPECT_EQ(mirel_synth_get_gen(synth, 0, MIREL_GEN_FILTERFC), -1200.0f);
    EXPECT_EQ(mirel_synth_get_gen(synth, 1, MIREL_GEN_FILTERFC), 0.0f);
    // For generator 63 the getter returns -1 and the setter fails; channel 16 fails as well.
    EXPECT_EQ(mirel_synth_get_gen(synth, 0, 63), -1.0f);
    EXPECT_EQ(mirel_synth_set_gen(synth, 0, 63, 1.0f), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_gen(synth, 16, 8, 1.0f), MIREL_FAILED);
}

TEST_F(EffectsControl, DefaultModulatorsAddAndRemove)
{
    mirel_mod_t *cc7 = new_mirel_mod();
    mirel_mod_set_source1(cc7, 7, MIREL_MOD_CC | MIREL_MOD_CONCAVE | MIREL_MOD_NEGATIVE);
    mirel_mod_set_source2(cc7, MIREL_MOD_NONE, 0);
    mirel_mod_set_dest(cc7, MIREL_GEN_ATTENUATION);
    mirel_mod_set_amount(cc7, 960.0);
    // Mode 1 adds to an identical modulator already in the list: 960 + 960 = 1920, and the list
    // still holds 11 entries. Mode 0 replaces the amount with 960, and mode 2 is rejected.
    EXPECT_EQ(mirel_synth_add_default_mod(synth, cc7, 1), MIREL_OK);
    const mirel_mod_t *found = nullptr;
    int count = 0;
    // count is incremented in the loop step, so every node is counted, matching or not.
    for (const mirel_mod_t *m = synth->default_mods; m; m = m->next, count++)
        if (mirel_mod_test_identity(m, cc7))
            found = m;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->amount, 1920.0);
    EXPECT_EQ(count, 11);
    EXPECT_EQ(mirel_synth_add_default_mod(synth, cc7, 0), MIREL_OK);
    EXPECT_EQ(found->amount, 960.0);
    EXPECT_EQ(mirel_synth_add_default_mod(synth, cc7, 2), MIREL_FAILED);

    mirel_mod_t *vel_filter = new_mirel_mod();
    mirel_mod_set_source1(vel_filter, MIREL_MOD_VELOCITY, MIREL_MOD_GC | MIREL_MOD_NEGATIVE);
    mirel_mod_set_source2(vel_filter, MIREL_MOD_VELOCITY, MIREL_MOD_GC | MIREL_MOD_SWITCH);
    mirel_mod_set_dest(vel_filter, MIREL_GEN_FILTERFC);
    // The match is found by identity without setting an amount. The first removal succeeds and the
    // second finds nothing, leaving 10 entries.
    EXPECT_EQ(mirel_synth_remove_default_mod(synth, vel_filter), MIREL_OK);
    EXPECT_EQ(mirel_synth_remove_default_mod(synth, vel_filter), MIREL_FAILED);
    count = 0;
    for (const mirel_mod_t *m = synth->default_mods; m; m = m->next)
        count++;
    EXPECT_EQ(count, 10);

    mirel_mod_t *fresh = new_mirel_mod();
    mirel_mod_set_source1(fresh, 74, MIREL_MOD_CC);
    mirel_mod_set_dest(fresh, MIREL_GEN_FILTERFC);
    mirel_mod_set_amount(fresh, 3000.0);
    // No existing modulator matches this one, so it is added and the count returns to 11.
    EXPECT_EQ(mirel_synth_add_default_mod(synth, fresh, 0), MIREL_OK);
    count = 0;
    for (const mirel_mod_t *m = synth->default_mods; m; m = m->next)
        count++;
    EXPECT_EQ(count, 11);
    delete_mirel_mod(cc7);
    delete_mirel_mod(vel_filter);
    delete_mirel_mod(fresh);
}

} // namespace
