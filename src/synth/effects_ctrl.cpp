// Effects, generator and default-modulator control. Effects parameters live per effects group
// in the mixer; changes travel there as events and take effect at the next rendered block. The
// synthesizer also keeps the values last set for all groups at once, which the group-less
// getters report.
#include <cstdlib>

#include "engine/mod.h"
#include "engine/rvoice_event.h"
#include "engine/rvoice_mixer.h"
#include "mirelsynth/synth.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"
#include "utils/settings.h"

namespace {

// Bit k of a parameter mask selects parameter k, and this mask sets every bit: with four reverb
// parameters it is 0b1111 = 15.
constexpr int reverb_mask_all = (1 << MIREL_REVERB_PARAM_LAST) - 1;
// Same for chorus: with five parameters the mask is 0b11111 = 31.
constexpr int chorus_mask_all = (1 << MIREL_CHORUS_PARAM_LAST) - 1;

// Group -1 stands for all effects groups at once. Any other accepted value runs from 0 to
// effects_group_count - 1, so with four groups both -2 and 4 are rejected.
bool valid_group(const mirel_synth_t *synth, int fx_group)
{
    return fx_group >= -1 && fx_group < synth->effects_group_count;
}

// Posts a per-group on/off event with the group in slot 0 and the caller's raw switch value in
// slot 1. The return is whatever the event queue reports, so a failed post reaches the caller.
int post_unit_switch(mirel_synth_t *synth, mirel_rvoice_function_t method, int fx_group, int on)
{
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = fx_group;
    param[1].i = on;
    return mirel_evq_post(synth->event_queue, method, synth->event_queue->mixer, param);
}

// Posts a mixer-wide switch that carries no group, only the value in slot 0.
int post_mixer_switch(mirel_synth_t *synth, mirel_rvoice_function_t method, int on)
{
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = on;
    return mirel_evq_post(synth->event_queue, method, synth->event_queue->mixer, param);
}

// Inside the frame: records the selected values and posts them to the mixer.
int set_reverb_locked(mirel_synth_t *synth, int fx_group, int mask, const double values[MIREL_REVERB_PARAM_LAST])
{
    // A mask with no known parameter bit is rejected before anything is recorded. Bits above the
    // known parameters are ignored, so with four reverb parameters a mask of 16 alone fails while
    // 17 acts as 1.
    if ((mask & reverb_mask_all) == 0)
        return MIREL_FAILED;
    // The mixer's cache is written here, before the event is posted. A group getter called before
    // the event is applied therefore already reports the new value.
    mirel_rvoice_mixer_cache_reverb(synth->event_queue->mixer, fx_group, mask, values);
    // Only an all-groups change updates the synthesizer's own copy, which the group-less getters
    // read. A change to one group leaves that copy as it was.
    if (fx_group == -1)
        for (int k = 0; k < MIREL_REVERB_PARAM_LAST; k++)
            if (mask & (1 << k))
                synth->reverb_params[k] = values[k];
    // Slots are laid out as 0 group, 1 mask, then one real per parameter from slot 2, so
    // MIREL_RVOICE_MAX_PARAMS must be at least the parameter count plus two. Unmasked slots carry
    // whatever the caller left in values, which is zero from the single-parameter setters.
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = fx_group;
    param[1].i = mask;
    for (int k = 0; k < MIREL_REVERB_PARAM_LAST; k++)
        param[2 + k].real = values[k];
    return mirel_evq_post(synth->event_queue, mirel_rvoice_mixer_configure_reverb, synth->event_queue->mixer, param);
}

// Same flow as set_reverb_locked, except that the count and type are packed as integers.
int set_chorus_locked(mirel_synth_t *synth, int fx_group, int mask, const double values[MIREL_CHORUS_PARAM_LAST])
{
    if ((mask & chorus_mask_all) == 0)
        return MIREL_FAILED;
    mirel_rvoice_mixer_cache_chorus(synth->event_queue->mixer, fx_group, mask, values);
    if (fx_group == -1)
        for (int k = 0; k < MIREL_CHORUS_PARAM_LAST; k++)
            if (mask & (1 << k))
                synth->chorus_params[k] = values[k];
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = fx_group;
    param[1].i = mask;
    // The count and type travel in integer slots, so a fractional value is truncated here, e.g.
    // 3.9 becomes 3. Level, speed and depth stay real in slots 3 to 5.
    param[2].i = static_cast<int>(values[MIREL_CHORUS_NR]);
    param[3].real = values[MIREL_CHORUS_LEVEL];
    param[4].real = values[MIREL_CHORUS_SPEED];
    param[5].real = values[MIREL_CHORUS_DEPTH];
    param[6].i = static_cast<int>(values[MIREL_CHORUS_TYPE]);
    return mirel_evq_post(synth->event_queue, mirel_rvoice_mixer_configure_chorus, synth->event_queue->mixer, param);
}

// Settings keys indexed by parameter number, used to look up each accepted range. Their order must
// match the parameter enumeration.
const char *const reverb_keys[MIREL_REVERB_PARAM_LAST] = {"synth.reverb.room-size", "synth.reverb.damp",
                                                          "synth.reverb.width", "synth.reverb.level"};
// The last chorus entry has no key. in_chorus_range handles the type parameter before any lookup,
// so this null is never passed to the settings.
const char *const chorus_keys[MIREL_CHORUS_PARAM_LAST] = {"synth.chorus.nr", "synth.chorus.level",
                                                          "synth.chorus.speed", "synth.chorus.depth", nullptr};

// The accepted range of a parameter, as the settings declare it now.
bool in_reverb_range(mirel_synth_t *synth, int param, double value)
{
    double min, max;
    // If the key has no numeric range in the settings, the value is refused rather than accepted
    // unchecked.
    if (mirel_settings_getnum_range(synth->settings, reverb_keys[param], &min, &max) != MIREL_OK)
        return false;
    return value >= min && value <= max;
}

bool in_chorus_range(mirel_synth_t *synth, int param, double value)
{
    // The type is truncated toward zero and must come out 0 or 1, so 1.7 passes as 1 and -0.5
    // passes as 0.
    if (param == MIREL_CHORUS_TYPE) {
        int type = static_cast<int>(value);
        return type >= 0 && type <= 1;
    }
    // The count is an integer setting, so both the value and the bounds are compared as ints, e.g.
    // 3.9 is tested as 3.
    if (param == MIREL_CHORUS_NR) {
        int min, max;
        if (mirel_settings_getint_range(synth->settings, chorus_keys[param], &min, &max) != MIREL_OK)
            return false;
        int nr = static_cast<int>(value);
        return nr >= min && nr <= max;
    }
    double min, max;
    if (mirel_settings_getnum_range(synth->settings, chorus_keys[param], &min, &max) != MIREL_OK)
        return false;
    return value >= min && value <= max;
}

// The parameter index is checked before entering the API, so no bad index reaches the arrays.
// Group and range depend on the synthesizer state, so they are checked inside the frame.
int set_reverb_param(mirel_synth_t *synth, int fx_group, int param, double value)
{
    if (synth == nullptr || param < 0 || param >= MIREL_REVERB_PARAM_LAST)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!valid_group(synth, fx_group) || !in_reverb_range(synth, param, value))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    // Only the chosen slot holds the value, and the mask 1 << param tells the locked setter which
    // slot counts, e.g. damp at index 1 gives mask 2.
    double values[MIREL_REVERB_PARAM_LAST] = {};
    values[param] = value;
    return mirel_synth_api_return(synth, set_reverb_locked(synth, fx_group, 1 << param, values));
}

// Same as set_reverb_param but for chorus, using the chorus range rules.
int set_chorus_param(mirel_synth_t *synth, int fx_group, int param, double value)
{
    if (synth == nullptr || param < 0 || param >= MIREL_CHORUS_PARAM_LAST)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!valid_group(synth, fx_group) || !in_chorus_range(synth, param, value))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    double values[MIREL_CHORUS_PARAM_LAST] = {};
    values[param] = value;
    return mirel_synth_api_return(synth, set_chorus_locked(synth, fx_group, 1 << param, values));
}

// Group -1 reads the synthesizer's all-groups copy, while any other valid group reads the mixer's
// cache for that group. The two can therefore differ after a per-group change.
int get_reverb_param(mirel_synth_t *synth, int fx_group, int param, double *out)
{
    // A null out pointer fails before the API is entered, and nothing is written.
    if (synth == nullptr || out == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!valid_group(synth, fx_group))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    *out = fx_group == -1 ? synth->reverb_params[param]
                          : mirel_rvoice_mixer_cached_reverb(synth->event_queue->mixer, fx_group, param);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int get_chorus_param(mirel_synth_t *synth, int fx_group, int param, double *out)
{
    if (synth == nullptr || out == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!valid_group(synth, fx_group))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    *out = fx_group == -1 ? synth->chorus_params[param]
                          : mirel_rvoice_mixer_cached_chorus(synth->event_queue->mixer, fx_group, param);
    return mirel_synth_api_return(synth, MIREL_OK);
}

// Reads the synthesizer's copy inside the API frame. A null synthesizer yields 0.0, which cannot
// be told apart from a stored zero.
double reverb_param(mirel_synth_t *synth, int param)
{
    if (synth == nullptr)
        return 0.0;
    mirel_synth_api_enter(synth);
    double value = synth->reverb_params[param];
    mirel_synth_api_exit(synth);
    return value;
}

// Chorus counterpart of reverb_param, with the same 0.0 result for a null synthesizer.
double chorus_param(mirel_synth_t *synth, int param)
{
    if (synth == nullptr)
        return 0.0;
    mirel_synth_api_enter(synth);
    double value = synth->chorus_params[param];
    mirel_synth_api_exit(synth);
    return value;
}

} // namespace

// ---- Switches ----

int mirel_synth_reverb_on(mirel_synth_t *synth, int fx_group, int on)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!valid_group(synth, fx_group))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    // Only the all-groups switch updates reverb_enabled; a per-group switch goes to the mixer
    // alone.
    if (fx_group == -1)
        synth->reverb_enabled = on != 0;
    // The raw on value is posted, while reverb_enabled stores only whether it was nonzero.
    return mirel_synth_api_return(synth, post_unit_switch(synth, mirel_rvoice_mixer_unit_reverb_on, fx_group, on));
}

int mirel_synth_chorus_on(mirel_synth_t *synth, int fx_group, int on)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!valid_group(synth, fx_group))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    if (fx_group == -1)
        synth->chorus_enabled = on != 0;
    return mirel_synth_api_return(synth, post_unit_switch(synth, mirel_rvoice_mixer_unit_chorus_on, fx_group, on));
}

void mirel_synth_set_reverb_on(mirel_synth_t *synth, int on)
{
    if (synth == nullptr)
        return;
    mirel_synth_api_enter(synth);
    // Unlike mirel_synth_reverb_on with group -1, this posts the mixer-wide enable event rather
    // than a per-group one. The post result is dropped, since the function returns nothing.
    synth->reverb_enabled = on != 0;
    post_mixer_switch(synth, mirel_rvoice_mixer_enable_reverb, on != 0);
    mirel_synth_api_exit(synth);
}

void mirel_synth_set_chorus_on(mirel_synth_t *synth, int on)
{
    if (synth == nullptr)
        return;
    mirel_synth_api_enter(synth);
    // Chorus counterpart of the call above: the value is normalised to 0 or 1 before posting, and
    // the post result is dropped.
    synth->chorus_enabled = on != 0;
    post_mixer_switch(synth, mirel_rvoice_mixer_enable_chorus, on != 0);
    mirel_synth_api_exit(synth);
}

// ---- All parameters at once (no range check) ----

int mirel_synth_set_reverb(mirel_synth_t *synth, double roomsize, double damping, double width, double level)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // Values are in parameter order: room size, damping, width, level. Every mask bit is set, and
    // no settings range check is made.
    const double values[MIREL_REVERB_PARAM_LAST] = {roomsize, damping, width, level};
    return mirel_synth_api_return(synth, set_reverb_locked(synth, -1, reverb_mask_all, values));
}

int mirel_synth_set_chorus(mirel_synth_t *synth, int nr, double level, double speed, double depth, int type)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // Count and type are widened to double so they can share the array; set_chorus_locked
    // truncates them back to int when posting.
    const double values[MIREL_CHORUS_PARAM_LAST] = {static_cast<double>(nr), level, speed, depth,
                                                    static_cast<double>(type)};
    return mirel_synth_api_return(synth, set_chorus_locked(synth, -1, chorus_mask_all, values));
}

// ---- One parameter, range-checked ----

int mirel_synth_set_reverb_roomsize(mirel_synth_t *synth, double v) { return set_reverb_param(synth, -1, MIREL_REVERB_ROOMSIZE, v); }
// Each wrapper fixes a parameter index and passes either group -1 or the caller's group to the
// range-checked setter.
int mirel_synth_set_reverb_damp(mirel_synth_t *synth, double v) { return set_reverb_param(synth, -1, MIREL_REVERB_DAMP, v); }
int mirel_synth_set_reverb_width(mirel_synth_t *synth, double v) { return set_reverb_param(synth, -1, MIREL_REVERB_WIDTH, v); }
int mirel_synth_set_reverb_level(mirel_synth_t *synth, double v) { return set_reverb_param(synth, -1, MIREL_REVERB_LEVEL, v); }
int mirel_synth_set_reverb_group_roomsize(mirel_synth_t *synth, int g, double v) { return set_reverb_param(synth, g, MIREL_REVERB_ROOMSIZE, v); }
int mirel_synth_set_reverb_group_damp(mirel_synth_t *synth, int g, double v) { return set_reverb_param(synth, g, MIREL_REVERB_DAMP, v); }
int mirel_synth_set_reverb_group_width(mirel_synth_t *synth, int g, double v) { return set_reverb_param(synth, g, MIREL_REVERB_WIDTH, v); }
int mirel_synth_set_reverb_group_level(mirel_synth_t *synth, int g, double v) { return set_reverb_param(synth, g, MIREL_REVERB_LEVEL, v); }

// Integer arguments convert to double on the way in, so chorus count and type take the same
// real-valued path as the others.
int mirel_synth_set_chorus_nr(mirel_synth_t *synth, int v) { return set_chorus_param(synth, -1, MIREL_CHORUS_NR, v); }
int mirel_synth_set_chorus_level(mirel_synth_t *synth, double v) { return set_chorus_param(synth, -1, MIREL_CHORUS_LEVEL, v); }
int mirel_synth_set_chorus_speed(mirel_synth_t *synth, double v) { return set_chorus_param(synth, -1, MIREL_CHORUS_SPEED, v); }
int mirel_synth_set_chorus_depth(mirel_synth_t *synth, double v) { return set_chorus_param(synth, -1, MIREL_CHORUS_DEPTH, v); }
int mirel_synth_set_chorus_type(mirel_synth_t *synth, int v) { return set_chorus_param(synth, -1, MIREL_CHORUS_TYPE, v); }
int mirel_synth_set_chorus_group_nr(mirel_synth_t *synth, int g, int v) { return set_chorus_param(synth, g, MIREL_CHORUS_NR, v); }
int mirel_synth_set_chorus_group_level(mirel_synth_t *synth, int g, double v) { return set_chorus_param(synth, g, MIREL_CHORUS_LEVEL, v); }
int mirel_synth_set_chorus_group_speed(mirel_synth_t *synth, int g, double v) { return set_chorus_param(synth, g, MIREL_CHORUS_SPEED, v); }
int mirel_synth_set_chorus_group_depth(mirel_synth_t *synth, int g, double v) { return set_chorus_param(synth, g, MIREL_CHORUS_DEPTH, v); }
int mirel_synth_set_chorus_group_type(mirel_synth_t *synth, int g, int v) { return set_chorus_param(synth, g, MIREL_CHORUS_TYPE, v); }

// ---- Getters ----

double mirel_synth_get_reverb_roomsize(mirel_synth_t *synth) { return reverb_param(synth, MIREL_REVERB_ROOMSIZE); }
// These group-less getters read the synthesizer's copy, never the mixer cache.
double mirel_synth_get_reverb_damp(mirel_synth_t *synth) { return reverb_param(synth, MIREL_REVERB_DAMP); }
double mirel_synth_get_reverb_width(mirel_synth_t *synth) { return reverb_param(synth, MIREL_REVERB_WIDTH); }
double mirel_synth_get_reverb_level(mirel_synth_t *synth) { return reverb_param(synth, MIREL_REVERB_LEVEL); }
// Group getters return MIREL_FAILED for a bad group or a null pointer, and write the output only
// on success.
int mirel_synth_get_reverb_group_roomsize(mirel_synth_t *synth, int g, double *v) { return get_reverb_param(synth, g, MIREL_REVERB_ROOMSIZE, v); }
int mirel_synth_get_reverb_group_damp(mirel_synth_t *synth, int g, double *v) { return get_reverb_param(synth, g, MIREL_REVERB_DAMP, v); }
int mirel_synth_get_reverb_group_width(mirel_synth_t *synth, int g, double *v) { return get_reverb_param(synth, g, MIREL_REVERB_WIDTH, v); }
int mirel_synth_get_reverb_group_level(mirel_synth_t *synth, int g, double *v) { return get_reverb_param(synth, g, MIREL_REVERB_LEVEL, v); }

// The int getters truncate the stored double, which holds a whole number when it was set through
// the int setters.
int mirel_synth_get_chorus_nr(mirel_synth_t *synth) { return static_cast<int>(chorus_param(synth, MIREL_CHORUS_NR)); }
int mirel_synth_get_chorus_type(mirel_synth_t *synth) { return static_cast<int>(chorus_param(synth, MIREL_CHORUS_TYPE)); }
double mirel_synth_get_chorus_level(mirel_synth_t *synth) { return chorus_param(synth, MIREL_CHORUS_LEVEL); }
double mirel_synth_get_chorus_speed(mirel_synth_t *synth) { return chorus_param(synth, MIREL_CHORUS_SPEED); }
double mirel_synth_get_chorus_depth(mirel_synth_t *synth) { return chorus_param(synth, MIREL_CHORUS_DEPTH); }

int mirel_synth_get_chorus_group_nr(mirel_synth_t *synth, int g, int *v)
{
    // The shared getter writes a double, so the value passes through a local first. The int output
    // is written only when the lookup succeeds.
    double d = 0.0;
    if (v == nullptr || get_chorus_param(synth, g, MIREL_CHORUS_NR, &d) != MIREL_OK)
        return MIREL_FAILED;
    *v = static_cast<int>(d);
    return MIREL_OK;
}

int mirel_synth_get_chorus_group_type(mirel_synth_t *synth, int g, int *v)
{
    double d = 0.0;
    if (v == nullptr || get_chorus_param(synth, g, MIREL_CHORUS_TYPE, &d) != MIREL_OK)
        return MIREL_FAILED;
    *v = static_cast<int>(d);
    return MIREL_OK;
}

// Real-valued chorus group getters pass the caller's pointer straight through.
int mirel_synth_get_chorus_group_level(mirel_synth_t *synth, int g, double *v) { return get_chorus_param(synth, g, MIREL_CHORUS_LEVEL, v); }
int mirel_synth_get_chorus_group_speed(mirel_synth_t *synth, int g, double *v) { return get_chorus_param(synth, g, MIREL_CHORUS_SPEED, v); }
int mirel_synth_get_chorus_group_depth(mirel_synth_t *synth, int g, double *v) { return get_chorus_param(synth, g, MIREL_CHORUS_DEPTH, v); }

// ---- Generator offsets ----

int mirel_synth_set_gen(mirel_synth_t *synth, int chan, int param, float value)
{
    // Channel and generator index are checked before entering the API; whether the channel exists
    // is checked inside.
    if (synth == nullptr || chan < 0 || param < 0 || param >= MIREL_GEN_LAST)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!mirel_synth_valid_channel(synth, chan))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    mirel_synth_set_gen_locked(synth, chan, param, value);
    return mirel_synth_api_return(synth, MIREL_OK);
}

float mirel_synth_get_gen(mirel_synth_t *synth, int chan, int param)
{
    // -1.0f is returned for every rejected argument or channel, the same value as a stored offset
    // of -1.
    if (synth == nullptr || chan < 0 || param < 0 || param >= MIREL_GEN_LAST)
        return -1.0f;
    mirel_synth_api_enter(synth);
    float value = -1.0f;
    if (mirel_synth_valid_channel(synth, chan))
        value = static_cast<float>(synth->channels[chan]->gen_offset[param]);
    mirel_synth_api_exit(synth);
    return value;
}

// ---- Default modulators ----

int mirel_synth_add_default_mod(mirel_synth_t *synth, const mirel_mod_t *mod, int mode)
{
    // Mode 0 replaces the amount of a matching modulator and mode 1 adds to it. Any other mode,
    // and a modulator whose sources fail validation, is rejected before the API is entered.
    if (synth == nullptr || mod == nullptr || (mode != 0 && mode != 1))
        return MIREL_FAILED;
    if (!mirel_mod_validate_sources(mod, "api mirel_synth_add_default_mod mod"))
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    mirel_mod_t *last = nullptr;
    // Walks the list looking for a modulator with the same identity, remembering the tail in case
    // none matches.
    for (mirel_mod_t *m = synth->default_mods; m; m = m->next) {
        if (mirel_mod_test_identity(m, mod)) {
            // For example, with a stored amount of 100 and a new amount of 20, mode 0 leaves 20
            // and mode 1 leaves 120. The caller's modulator is not stored in this case.
            m->amount = mode == 0 ? mod->amount : m->amount + mod->amount;
            return mirel_synth_api_return(synth, MIREL_OK);
        }
        last = m;
    }
    // The list holds its own copy, so the caller keeps ownership of mod. If allocation fails, the
    // list is unchanged.
    mirel_mod_t *copy = new_mirel_mod();
    if (copy == nullptr)
        return mirel_synth_api_return(synth, MIREL_FAILED);
    mirel_mod_clone(copy, mod);
    // Cleared after cloning so the copy never carries on the caller's link.
    copy->next = nullptr;
    // New modulators go to the tail, so list order follows the order of first addition. An empty
    // list takes the copy as its head.
    if (last)
        last->next = copy;
    else
        synth->default_mods = copy;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_remove_default_mod(mirel_synth_t *synth, const mirel_mod_t *mod)
{
    if (synth == nullptr || mod == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // Walking by the address of each link lets the head and inner nodes be unlinked the same way.
    // Only the first match is removed and freed.
    for (mirel_mod_t **link = &synth->default_mods; *link; link = &(*link)->next) {
        if (mirel_mod_test_identity(*link, mod)) {
            mirel_mod_t *found = *link;
            *link = found->next;
            delete_mirel_mod(found);
            return mirel_synth_api_return(synth, MIREL_OK);
        }
    }
    // When nothing matches, the list is left as it was and failure is reported.
    return mirel_synth_api_return(synth, MIREL_FAILED);
}
