// The control-side voice: creation with its two rendering voices, note start, the generator to
// rendering-parameter conversions, modulators, release paths, stealing score and the exported
// voice interface. Control side only; rendering voices are reached through posted events.
#include "engine/voice.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "engine/conv.h"
#include "engine/rvoice.h"
#include "engine/rvoice_event.h"
#include "mirelsynth/log.h"
#include "mirelsynth/sfont.h"
#include "sfont/sample.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/tuning.h"

namespace
{

// Sample data is rendered as 24-bit values (16-bit data shifted up by 8); this brings them to
// the range -1..1 in the output amplitudes.
constexpr double sample_scale = 1.0 / 8388608.0;

// The synthesizer gain never reaches zero: the rendering voice divides its noise floor by it.
constexpr float min_synth_gain = 1e-7f;

// Added to the fine address generators per unit of a coarse one (SoundFont 2).
constexpr uint32_t coarse_offset_frames = 32768;

// A hold time at or below this many timecents skips the hold section altogether.
constexpr double hold_off_tc = -32768.0;

// The output amplitude below which a voice cannot be heard (the rendering voice's noise floor).
constexpr double noise_floor = 2e-7;

// Every conversion below reads generators through this sum of the base value, the modulator total
// and the NRPN offset, so an update always sees all three layers together.
double gen_value(const mirel_voice_t *voice, int gen)
{
    const mirel_gen_t &g = voice->gens[gen];
    return g.val + g.mod + g.nrpn;
}

// A NaN x fails both comparisons and comes back unchanged; the bounds are expected in order.
double clamp(double x, double lo, double hi)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

// Truncation towards zero that saturates instead of overflowing: address generators may hold
// any value a SoundFont or a host gives them.
int32_t trunc_to_int32(double x)
{
    // Casting NaN to an integer is undefined behaviour, so it maps to 0 here.
    if (std::isnan(x))
        return 0;
    // Both limits are exact in double, so saturation is exact: 3e9 gives INT32_MAX and -3e9 gives
    // INT32_MIN.
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    // In range, the cast truncates towards zero: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<int32_t>(x);
}

uint32_t trunc_to_uint32(double x)
{
    // One negated test catches zero, negative values and NaN, all of which give 0.
    if (!(x > 0.0))
        return 0;
    if (x >= 4294967295.0)
        return UINT32_MAX;
    // Truncates, for example 749.9 gives 749; callers that want rounding add 0.5 first.
    return static_cast<uint32_t>(x);
}

// After creation, changes to a rendering voice go through the voice's event handler instead of a
// direct write, because the rendering side owns that voice.
void post(mirel_voice_t *voice, mirel_rvoice_function_t method, void *object,
          const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS])
{
    mirel_evq_post(voice->eventhandler, method, object, param);
}

// The real slot goes out as 0.0, so the receiver never reads an unset value.
void post_int(mirel_voice_t *voice, mirel_rvoice_function_t method, void *object, int value)
{
    mirel_evq_post_int_real(voice->eventhandler, method, object, value, 0.0);
}

void post_real(mirel_voice_t *voice, mirel_rvoice_function_t method, void *object, double value)
{
    // Zeroing the whole array leaves the unused slots as zeros instead of leftover stack contents.
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].real = value;
    post(voice, method, object, param);
}

void post_ptr(mirel_voice_t *voice, mirel_rvoice_function_t method, void *object, void *ptr)
{
    mirel_evq_post_ptr(voice->eventhandler, method, object, ptr);
}

// Slots 0 and 1 carry the two ints, for example a buffer index with its mixer buffer, or a filter
// type with its flags.
void post_int_int(mirel_voice_t *voice, mirel_rvoice_function_t method, void *object, int a, int b)
{
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = a;
    param[1].i = b;
    post(voice, method, object, param);
}

void post_section(mirel_voice_t *voice, mirel_env_t *env, int section, uint32_t count, double coeff, double incr,
                  double min, double max)
{
    // The slot order (section, block count, coefficient, increment, lower limit, upper limit)
    // matches the one init_rvoice passes to mirel_env_set_section directly.
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = section;
    param[1].i = static_cast<int>(count);
    param[2].real = coeff;
    param[3].real = incr;
    param[4].real = min;
    param[5].real = max;
    post(voice, mirel_env_set_section, env, param);
}

// Applies an operation to a rendering voice that is not shared yet (creation only).
void apply_now(mirel_rvoice_function_t method, void *object, std::initializer_list<mirel_rvoice_param_t> values)
{
    // Slots past the given list stay zero, and the list order is the slot order.
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    int k = 0;
    for (const mirel_rvoice_param_t &v : values)
        param[k++] = v;
    // The function is called directly, not posted, which only works while no other thread can see
    // the rendering voice.
    method(object, param);
}

// Only the named member of the parameter is written, just as the receiving function reads it.
mirel_rvoice_param_t int_param(int v)
{
    mirel_rvoice_param_t p;
    p.i = v;
    return p;
}

mirel_rvoice_param_t real_param(double v)
{
    mirel_rvoice_param_t p;
    p.real = v;
    return p;
}

// The envelopes' last two sections never change: a sustain that holds until the release and
// a finished state that the rendering voice stops in.
void init_rvoice(mirel_rvoice_t *rv, const mirel_filter_sincos_t *sincos, mirel_real_t output_rate)
{
    // Both envelopes get the same fixed tail.
    for (mirel_env_t *env : {&rv->volenv, &rv->modenv}) {
        // The sustain section lasts the largest 32-bit block count with coefficient 1 and
        // increment 0, so the level stays where the decay left it until a release moves the
        // envelope on.
        apply_now(mirel_env_set_section, env,
                  {int_param(MIREL_ENV_SUSTAIN), int_param(static_cast<int>(0xFFFFFFFFu)), real_param(1.0),
                   real_param(0.0), real_param(-1.0), real_param(2.0)});
        // Coefficient 0 with increment 0 puts the finished section's level at zero.
        apply_now(mirel_env_set_section, env,
                  {int_param(MIREL_ENV_FINISHED), int_param(static_cast<int>(0xFFFFFFFFu)), real_param(0.0),
                   real_param(0.0), real_param(-1.0), real_param(1.0)});
    }
    // The main filter starts as a lowpass; the custom filter stays disabled until
    // mirel_voice_set_custom_filter posts a type.
    apply_now(mirel_filter_setup, &rv->filter, {int_param(MIREL_FILTER_LOWPASS), int_param(0)});
    apply_now(mirel_filter_setup, &rv->custom_filter, {int_param(MIREL_FILTER_DISABLED), int_param(0)});
    mirel_filter_set_sincos(&rv->filter, sincos);
    mirel_filter_set_sincos(&rv->custom_filter, sincos);
    apply_now(mirel_rvoice_set_output_rate, rv, {real_param(output_rate)});
}

// Drops one voice reference on a sample and tells its owner when it has become unused, so that
// samples loaded on demand can be unloaded.
void release_sample(mirel_sample_t *sample)
{
    // Accepting null lets callers pass voice->sample or overflow_sample without checking it first.
    if (sample == nullptr)
        return;
    // The owner is told only on the step to zero, and only if it set a notify callback.
    sample->reference_count--;
    if (sample->reference_count == 0 && sample->notify != nullptr)
        sample->notify(sample, MIREL_NOTIFY_SAMPLE_UNUSED);
}

int actual_key(const mirel_voice_t *voice)
{
    // A KEYNUM generator of 0 or more overrides the played key (a value of 60 forces key 60),
    // while the negative default keeps voice->key.
    double x = gen_value(voice, MIREL_GEN_KEYNUM);
    return x >= 0.0 ? trunc_to_int32(x) : voice->key;
}

int actual_velocity(const mirel_voice_t *voice)
{
    // Only a positive override counts, so a VELOCITY generator of 0 keeps the played velocity.
    double x = gen_value(voice, MIREL_GEN_VELOCITY);
    return x > 0.0 ? trunc_to_int32(x) : voice->vel;
}

double evaluate(mirel_voice_t *voice, mirel_mod_t *mod)
{
    // Modulators see the effective key and velocity, not the played ones.
    return mirel_mod_evaluate(mod, voice->channel, actual_key(voice), actual_velocity(voice));
}

bool valid_gen(int gen)
{
    return gen >= 0 && gen < MIREL_GEN_LAST;
}

// Hold and decay scale with the key: one octave up shortens them by the key-scaling generator
// (timecents per key) times 12.
uint32_t key_scaled_blocks(const mirel_voice_t *voice, int base_gen, int key_gen, bool is_decay)
{
    // The key's pitch in cents comes from the channel, which applies its tuning, or else from 100
    // cents per key when there is no channel.
    double key_pitch =
        voice->channel ? mirel_channel_get_key_pitch(voice->channel, actual_key(voice)) : 100.0 * actual_key(voice);
    // Key 60 is neutral. For key 72 the factor is -12, so a key scaling of 100 timecents per key
    // takes 1200 timecents off and halves the time.
    double tc = gen_value(voice, base_gen) + gen_value(voice, key_gen) * (60.0 - key_pitch / 100.0);
    // Decay stops at 8000 timecents and hold at 5000; a hold at or below hold_off_tc returns 0
    // blocks before the lower clamp could lift it.
    if (is_decay) {
        if (tc > 8000.0)
            tc = 8000.0;
    } else {
        if (tc > 5000.0)
            tc = 5000.0;
        if (tc <= hold_off_tc)
            return 0;
    }
    if (tc < -12000.0)
        tc = -12000.0;
    // Seconds become blocks rounded to nearest; with 64-frame blocks at 48000 Hz, one second is
    // 750 blocks.
    return trunc_to_uint32(mirel_conv_tc_to_sec(tc) * voice->output_rate / MIREL_BUFSIZE + 0.5);
}

void update_hold(mirel_voice_t *voice, mirel_env_t *env, int base_gen, int key_gen)
{
    uint32_t count = key_scaled_blocks(voice, base_gen, key_gen, false);
    // Coefficient 1 with increment 0 keeps the level during hold, and a count of 0 skips the
    // section.
    post_section(voice, env, MIREL_ENV_HOLD, count, 1.0, 0.0, -1.0, 2.0);
}

void update_decay(mirel_voice_t *voice, mirel_env_t *env, int base_gen, int key_gen, int sustain_gen)
{
    uint32_t count = key_scaled_blocks(voice, base_gen, key_gen, true);
    // The step is computed in float and then widened, so 750 blocks give the float value of
    // -1/750. A count of 0 sends 0 instead of dividing by zero.
    double incr = count != 0 ? static_cast<double>(-1.0f / static_cast<float>(count)) : 0.0;
    // Each 1000 generator units means the whole range: 250 gives a sustain of 0.75, negative
    // values give 1 and values over 1000 give 0.
    double sustain = clamp(1.0 - gen_value(voice, sustain_gen) / 1000.0, 0.0, 1.0);
    // The sustain level goes in as the section's lower limit.
    post_section(voice, env, MIREL_ENV_DECAY, count, 1.0, incr, sustain, 2.0);
}

void update_delay_section(mirel_voice_t *voice, mirel_env_t *env, int gen)
{
    double sec = mirel_conv_tc_to_sec_delay(clamp(gen_value(voice, gen), -12000.0, 5000.0));
    // Unlike the other sections, delay neither rounds nor adds a block, so a short delay can be 0
    // blocks; its coefficient of 0 keeps the level silent while it lasts.
    uint32_t count = trunc_to_uint32(voice->output_rate * sec / MIREL_BUFSIZE);
    post_section(voice, env, MIREL_ENV_DELAY, count, 0.0, 0.0, -1.0, 1.0);
}

void update_attack(mirel_voice_t *voice, mirel_env_t *env, int gen)
{
    double sec = mirel_conv_tc_to_sec_attack(clamp(gen_value(voice, gen), -12000.0, 8000.0));
    // The added block makes the count at least 1, so the next division is safe: an attack that
    // truncates to 0 blocks becomes 1 block with increment 1.0.
    uint32_t count = trunc_to_uint32(voice->output_rate * sec / MIREL_BUFSIZE) + 1;
    double incr = static_cast<double>(1.0f / static_cast<float>(count));
    post_section(voice, env, MIREL_ENV_ATTACK, count, 1.0, incr, -1.0, 1.0);
}

void update_release(mirel_voice_t *voice, mirel_env_t *env, int gen, double min_tc, double max)
{
    double sec = mirel_conv_tc_to_sec_release(clamp(gen_value(voice, gen), min_tc, 8000.0));
    // The count also has one block added here, and the step -1/count is computed in double, unlike
    // the decay's float step; for example 750 blocks become 751.
    uint32_t count = trunc_to_uint32(voice->output_rate * sec / MIREL_BUFSIZE) + 1;
    post_section(voice, env, MIREL_ENV_RELEASE, count, 1.0, -1.0 / count, 0.0, max);
}

void update_lfo_delay(mirel_voice_t *voice, mirel_lfo_t *lfo, int gen)
{
    double sec = mirel_conv_tc_to_sec_delay(clamp(gen_value(voice, gen), -12000.0, 5000.0));
    // LFO delay is counted in frames, not in 64-frame blocks like the envelope sections.
    post_int(voice, mirel_lfo_set_delay, lfo, static_cast<int>(trunc_to_uint32(voice->output_rate * sec)));
}

// The LFOs travel 4 units per period and step once per 64-frame block.
void update_lfo_step(mirel_voice_t *voice, mirel_lfo_t *lfo, int gen)
{
    // The step is 4 units per period times 64 frames per block per output frame. At 5 Hz and 48000
    // Hz it is 5*256/48000, about 0.0267 per block, giving 150 blocks or 0.2 s per period.
    double hz = mirel_conv_cents_to_hz(clamp(gen_value(voice, gen), -16000.0, 4500.0));
    post_real(voice, mirel_lfo_set_step, lfo, hz * 256.0 / voice->output_rate);
}

// Start, end and loop positions: the sample's own plus the fine and coarse offset generators,
// wrapping like the 32-bit arithmetic of the file format.
int sample_position(const mirel_voice_t *voice, uint32_t base, int fine_gen, int coarse_gen)
{
    // Doing the sum in uint32 wraps instead of overflowing: base 1000, fine -10 and coarse 1 give
    // 1000 - 10 + 32768 = 33758.
    uint32_t fine = static_cast<uint32_t>(trunc_to_int32(gen_value(voice, fine_gen)));
    uint32_t coarse = static_cast<uint32_t>(trunc_to_int32(gen_value(voice, coarse_gen)));
    return static_cast<int>(base + fine + coarse_offset_frames * coarse);
}

void update_buffer_amp(mirel_voice_t *voice, int index, double amp)
{
    // Buffer indexes follow the map that mirel_voice_init posts: 0 and 1 are the dry pair, 2 is
    // reverb and 3 is chorus.
    mirel_evq_post_int_real(voice->eventhandler, mirel_rvoice_set_buffer_amp, voice->rvoice, index, amp);
}

void update_pan_amps(mirel_voice_t *voice)
{
    // Every send amplitude carries both the synthesizer gain and the 24-bit scale.
    double scale = voice->synth_gain * sample_scale;
    // Buffer 0 takes the pan and balance factors for side argument 1, and buffer 1 takes those for
    // argument 0.
    update_buffer_amp(voice, 0, mirel_conv_pan(voice->pan, 1) * mirel_conv_balance(voice->balance, 1) * scale);
    update_buffer_amp(voice, 1, mirel_conv_pan(voice->pan, 0) * mirel_conv_balance(voice->balance, 0) * scale);
}

void update_root_pitch(mirel_voice_t *voice)
{
    // Only the base value is read, so modulators and NRPN offsets never move the root key; a value
    // above -1 counts as set.
    double key = voice->gens[MIREL_GEN_OVERRIDEROOTKEY].val;
    double root_pitch;
    double root_hz;
    if (voice->sample != nullptr) {
        const mirel_sample_t *s = voice->sample;
        // Computed in float: original pitch 60 with a correction of 5 gives 5995 cents.
        float cents = key > -1.0
                          ? 100.0f * static_cast<float>(key) - static_cast<float>(s->pitch_correction)
                          : 100.0f * static_cast<float>(s->original_pitch) - static_cast<float>(s->pitch_correction);
        root_pitch = cents;
        // A sample recorded at another rate than the output plays proportionally faster.
        root_hz = mirel_conv_cents_to_hz(root_pitch) * voice->output_rate / s->sample_rate;
    } else {
        // Without a sample there is no rate to correct for, so the root frequency is the plain
        // cents value.
        root_pitch = key > -1.0 ? 100.0 * key : 0.0;
        root_hz = mirel_conv_cents_to_hz(root_pitch);
    }
    voice->root_pitch = root_pitch;
    // This rewrites the pitch generator's base value, which is why OVERRIDEROOTKEY comes before
    // PITCH in start_gens.
    voice->gens[MIREL_GEN_PITCH].val = mirel_voice_key_pitch(voice, actual_key(voice));
    post_real(voice, mirel_rvoice_set_root_pitch_hz, voice->rvoice, root_hz);
}

// Modulators that follow the performance (controllers, pressure, pitch wheel) may lower the
// attenuation while the note sounds. The rendering voice must not end a quiet note that could
// still become loud, so it is told the lowest attenuation these modulators can reach.
double attenuation_reduction(mirel_voice_t *voice)
{
    // Velocity and key-number sources are fixed for the whole note, so only these sources can
    // change attenuation while the note plays.
    auto is_live_source = [](int src, int flags) {
        return (flags & MIREL_MOD_CC) != 0 || src == MIREL_MOD_KEYPRESSURE || src == MIREL_MOD_CHANNELPRESSURE ||
               src == MIREL_MOD_PITCHWHEEL;
    };
    double sum = 0.0;
    // For each live modulator on attenuation, the gap between its present value and the lowest
    // value it can reach is the most it can still lower the attenuation.
    for (int i = 0; i < voice->mod_count; i++) {
        mirel_mod_t *mod = &voice->mods[i];
        if (mod->dest != MIREL_GEN_ATTENUATION)
            continue;
        if (!is_live_source(mod->src1, mod->flags1) && !is_live_source(mod->src2, mod->flags2))
            continue;
        double v = evaluate(voice, mod);
        bool bipolar = (mod->flags1 & MIREL_MOD_BIPOLAR) != 0 || (mod->flags2 & MIREL_MOD_BIPOLAR) != 0;
        // A bipolar modulator or one with a negative amount can reach -|amount|, while a unipolar
        // positive one can reach only 0. For example, a unipolar CC modulator of amount 960 now at
        // 480 adds 480.
        double lowest = (bipolar || mod->amount < 0.0) ? -std::fabs(mod->amount) : 0.0;
        if (v > lowest)
            sum += v - lowest;
    }
    return sum;
}

// The generators whose parameters a starting voice sends. OVERRIDEROOTKEY comes before PITCH
// because it recomputes the pitch generator.
constexpr int start_gens[] = {
    MIREL_GEN_STARTADDROFS,
    MIREL_GEN_ENDADDROFS,
    MIREL_GEN_STARTLOOPADDROFS,
    MIREL_GEN_ENDLOOPADDROFS,
    MIREL_GEN_MODLFOTOPITCH,
    MIREL_GEN_VIBLFOTOPITCH,
    MIREL_GEN_MODENVTOPITCH,
    MIREL_GEN_FILTERFC,
    MIREL_GEN_FILTERQ,
    MIREL_GEN_MODLFOTOFILTERFC,
    MIREL_GEN_MODENVTOFILTERFC,
    MIREL_GEN_MODLFOTOVOL,
    MIREL_GEN_CHORUSSEND,
    MIREL_GEN_REVERBSEND,
    MIREL_GEN_PAN,
    MIREL_GEN_MODLFODELAY,
    MIREL_GEN_MODLFOFREQ,
    MIREL_GEN_VIBLFODELAY,
    MIREL_GEN_VIBLFOFREQ,
    MIREL_GEN_MODENVDELAY,
    MIREL_GEN_MODENVATTACK,
    MIREL_GEN_MODENVHOLD,
    MIREL_GEN_MODENVDECAY,
    MIREL_GEN_MODENVRELEASE,
    MIREL_GEN_VOLENVDELAY,
    MIREL_GEN_VOLENVATTACK,
    MIREL_GEN_VOLENVHOLD,
    MIREL_GEN_VOLENVDECAY,
    MIREL_GEN_VOLENVRELEASE,
    MIREL_GEN_KEYNUM,
    MIREL_GEN_VELOCITY,
    MIREL_GEN_ATTENUATION,
    MIREL_GEN_OVERRIDEROOTKEY,
    MIREL_GEN_PITCH,
    MIREL_GEN_CUSTOM_BALANCE,
    MIREL_GEN_CUSTOM_FILTERFC,
    MIREL_GEN_CUSTOM_FILTERQ,
};

void init_voice(mirel_voice_t *voice, mirel_rvoice_eventhandler_t *eventhandler, const mirel_filter_sincos_t *sincos,
                mirel_real_t output_rate)
{
    // Resets the control state only; can_access set to 1 marks both rendering voices as free for
    // the next mirel_voice_init.
    voice->status = MIREL_VOICE_CLEAN;
    voice->chan = MIREL_VOICE_NO_CHANNEL;
    voice->channel = nullptr;
    voice->sample = nullptr;
    voice->overflow_sample = nullptr;
    voice->eventhandler = eventhandler;
    voice->output_rate = output_rate;
    voice->can_access_rvoice = 1;
    voice->can_access_overflow_rvoice = 1;
    // Neither rendering voice is shared yet, so this is the one time they are written directly.
    init_rvoice(voice->rvoice, sincos, output_rate);
    init_rvoice(voice->overflow_rvoice, sincos, output_rate);
}

// A pool slot: the voice, then its two rendering voices.
struct pool_slot {
    // Keeping a voice and its two rendering voices side by side puts all three in one pool slot.
    mirel_voice_t voice;
    mirel_rvoice_t rvoices[2];
};

// The large page size is 2 MiB.
constexpr size_t large_page = size_t{2} << 20;

} // namespace

struct mirel_voice_pool_t {
    // The mapping lies on a large page's boundary and spans bytes, which munmap in
    // mirel_voice_pool_delete needs.
    pool_slot *slots; // the mapping
    size_t bytes;
    int count;
};

mirel_voice_t *new_mirel_voice(mirel_rvoice_eventhandler_t *eventhandler, const mirel_filter_sincos_t *sincos,
                               mirel_real_t output_rate)
{
    // calloc zeroes every field, so in_pool is 0 and delete_mirel_voice will free this voice.
    auto *voice = static_cast<mirel_voice_t *>(std::calloc(1, sizeof(mirel_voice_t)));
    if (voice == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    voice->rvoice = static_cast<mirel_rvoice_t *>(std::calloc(1, sizeof(mirel_rvoice_t)));
    voice->overflow_rvoice = static_cast<mirel_rvoice_t *>(std::calloc(1, sizeof(mirel_rvoice_t)));
    // Both rendering voices are freed whatever failed, since free(nullptr) does nothing.
    if (voice->rvoice == nullptr || voice->overflow_rvoice == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        std::free(voice->rvoice);
        std::free(voice->overflow_rvoice);
        std::free(voice);
        return nullptr;
    }
    init_voice(voice, eventhandler, sincos, output_rate);
    return voice;
}

mirel_voice_pool_t *mirel_voice_pool_new(int count)
{
    // Returns nullptr for a count of zero or less; new_mirel_voice_in then falls back to the heap
    // for every voice.
    if (count <= 0)
        return nullptr;
    auto *pool = static_cast<mirel_voice_pool_t *>(std::calloc(1, sizeof(mirel_voice_pool_t)));
    if (pool == nullptr)
        return nullptr;
    const size_t need = static_cast<size_t>(count) * sizeof(pool_slot);
    // Whole large pages, on a large page's boundary: map one page more and cut to it.
    const size_t bytes = (need + large_page - 1) / large_page * large_page;
    // The extra page guarantees that a page-aligned start with bytes after it fits inside the
    // mapping.
    void *mapping = ::mmap(nullptr, bytes + large_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::free(pool);
        return nullptr;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
    // Rounds the start up to the next 2 MiB boundary, or keeps it if it is already aligned, in
    // which case no head needs trimming.
    const uintptr_t aligned = (start + large_page - 1) / large_page * large_page;
    if (aligned > start)
        ::munmap(mapping, aligned - start);
    // What is left after the cut: never empty, since aligned < start + large_page.
    ::munmap(reinterpret_cast<void *>(aligned + bytes), start + large_page - aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void *>(aligned), bytes, MADV_HUGEPAGE);
#endif
    // Anonymous mappings start zero-filled, so slot fields that init_voice does not write begin at
    // zero, just as with calloc.
    pool->slots = reinterpret_cast<pool_slot *>(aligned);
    pool->bytes = bytes;
    pool->count = count;
    return pool;
}

void mirel_voice_pool_delete(mirel_voice_pool_t *pool)
{
    // Every pooled voice points into this mapping, so none can be used after it is unmapped.
    if (pool == nullptr)
        return;
    ::munmap(pool->slots, pool->bytes);
    std::free(pool);
}

mirel_voice_t *new_mirel_voice_in(mirel_voice_pool_t *pool, int index, mirel_rvoice_eventhandler_t *eventhandler,
                                  const mirel_filter_sincos_t *sincos, mirel_real_t output_rate)
{
    // A null pool or an out-of-range index gives an ordinary heap voice, whose in_pool stays 0.
    if (pool == nullptr || index < 0 || index >= pool->count)
        return new_mirel_voice(eventhandler, sincos, output_rate);
    pool_slot *slot = &pool->slots[index];
    mirel_voice_t *voice = &slot->voice;
    voice->rvoice = &slot->rvoices[0];
    voice->overflow_rvoice = &slot->rvoices[1];
    // in_pool makes delete_mirel_voice leave the memory to the pool.
    voice->in_pool = 1;
    init_voice(voice, eventhandler, sincos, output_rate);
    return voice;
}

void delete_mirel_voice(mirel_voice_t *voice)
{
    if (voice == nullptr)
        return;
    // The rendering voices may still be in the mixer; this only warns and goes on.
    if (!voice->can_access_rvoice || !voice->can_access_overflow_rvoice)
        mirel_log(MIREL_LOG_WARN, "Deleting voice %u which has locked rvoices!", voice->id);
    // A pooled voice's memory belongs to the mapping and is not freed here.
    if (voice->in_pool)
        return;
    std::free(voice->rvoice);
    std::free(voice->overflow_rvoice);
    std::free(voice);
}

int mirel_voice_init(mirel_voice_t *voice, mirel_sample_t *sample, mirel_key_vel_range_t *zone_range,
                     mirel_channel_t *channel, int key, int vel, unsigned int id, unsigned int start_time, float gain,
                     int audio_groups, int effects_channels, int effects_groups)
{
    // The main rendering voice is still in the mixer. If the overflow one is busy as well there is
    // nowhere to start, and -1 is returned.
    if (!voice->can_access_rvoice) {
        if (!voice->can_access_overflow_rvoice) {
            mirel_log(MIREL_LOG_ERROR, "Internal error: Cannot access an rvoice in mirel_voice_init!");
            return -1;
        }
        // A stolen voice: its rendering voice fades out in the mixer as the overflow one, keeping
        // its sample referenced, while the new note starts on the other.
        std::swap(voice->rvoice, voice->overflow_rvoice);
        std::swap(voice->can_access_rvoice, voice->can_access_overflow_rvoice);
        voice->overflow_sample = voice->sample;
        voice->sample = nullptr;
    }
    // Dropping the old reference here keeps the sample's count balanced before the new note takes
    // one.
    if (voice->sample != nullptr) {
        // Initialised before but never finished (not started, or not yet reported): silence it and
        // give back its sample, which the new note replaces.
        post_ptr(voice, mirel_rvoice_stop, voice->rvoice, nullptr);
        release_sample(voice->sample);
        voice->sample = nullptr;
    }

    voice->zone_range = zone_range;
    voice->id = id;
    voice->key = static_cast<uint8_t>(key);
    voice->vel = static_cast<uint8_t>(vel);
    voice->chan = static_cast<uint8_t>(channel->number);
    voice->channel = channel;
    voice->start_time = start_time;
    voice->mod_count = 0;
    voice->has_noteoff = 0;

    // Reset is posted first, so every parameter posted after it lands on a cleared rendering
    // voice.
    post_ptr(voice, mirel_rvoice_reset, voice->rvoice, nullptr);
    // The reference is taken before the sample reaches the rendering voice; mirel_voice_finish,
    // mirel_voice_overflow_done or the next init gives it back.
    if (sample != nullptr)
        sample->reference_count++;
    post_ptr(voice, mirel_rvoice_set_sample, voice->rvoice, sample);
    voice->sample = sample;

    post_int(voice, mirel_rvoice_set_interpolation, voice->rvoice, channel->interp_method);

    // Generators restart from the channel's values; mod_count was cleared above, so modulators are
    // added afresh before the voice starts.
    mirel_gen_reset_all(voice->gens, channel);
    post_int(voice, mirel_rvoice_set_samplemode, voice->rvoice, trunc_to_int32(voice->gens[MIREL_GEN_SAMPLEMODE].val));

    // Gains below min_synth_gain, zero included, are raised to it.
    voice->synth_gain = std::max(gain, min_synth_gain);
    post_real(voice, mirel_rvoice_set_synth_gain, voice->rvoice, voice->synth_gain);

    // Dry pairs come first in the mixer's buffer list, then each effects group's sends; channels
    // share groups round-robin.
    int c = voice->chan;
    // Example with 2 audio groups, 1 effects group and 2 effects channels on channel 5: dry group
    // 1 maps buffers 0 and 1 to mixer buffers 2 and 3, and the sends go to 4 (reverb) and 5
    // (chorus). A group count of 0 uses the channel number itself.
    int dry = audio_groups != 0 ? c % audio_groups : c;
    int fx = effects_groups != 0 ? c % effects_groups : c;
    int reverb_buf = 2 * audio_groups + effects_channels * fx;
    post_int_int(voice, mirel_rvoice_set_buffer_map, voice->rvoice, 2, reverb_buf);
    post_int_int(voice, mirel_rvoice_set_buffer_map, voice->rvoice, 3, reverb_buf + 1);
    post_int_int(voice, mirel_rvoice_set_buffer_map, voice->rvoice, 0, 2 * dry);
    post_int_int(voice, mirel_rvoice_set_buffer_map, voice->rvoice, 1, 2 * dry + 1);
    return 0;
}

void mirel_voice_add_mod_local(mirel_voice_t *voice, const mirel_mod_t *mod, int mode, int search_limit)
{
    // ADD sums the amount into an identical modulator and OVERWRITE replaces it, but only among
    // the first search_limit modulators; any other mode always appends.
    if (mode == MIREL_VOICE_ADD || mode == MIREL_VOICE_OVERWRITE) {
        int n = std::min(search_limit, static_cast<int>(voice->mod_count));
        for (int i = 0; i < n; i++) {
            if (mirel_mod_test_identity(&voice->mods[i], mod)) {
                if (mode == MIREL_VOICE_ADD)
                    voice->mods[i].amount += mod->amount;
                else
                    voice->mods[i].amount = mod->amount;
                return;
            }
        }
    }
    // Once the array holds MIREL_NUM_MOD modulators, further ones are dropped with a warning.
    if (voice->mod_count >= MIREL_NUM_MOD) {
        mirel_log(MIREL_LOG_WARN, "Voice %i has more modulators than supported, ignoring.",
                  static_cast<int>(voice->id));
        return;
    }
    mirel_mod_clone(&voice->mods[voice->mod_count], mod);
    voice->mod_count++;
}

void mirel_voice_start(mirel_voice_t *voice, int portamento_from_key, mirel_voice_portamento_time_t portamento_time,
                       void *data)
{
    // Modulator contributions are added to .mod before any parameter is sent, so the first updates
    // already include them.
    for (int i = 0; i < voice->mod_count; i++) {
        mirel_mod_t *mod = &voice->mods[i];
        if (valid_gen(mod->dest))
            voice->gens[mod->dest].mod += evaluate(voice, mod);
    }
    // Sent in the order of start_gens.
    for (int gen : start_gens)
        mirel_voice_update_param(voice, gen);

    if (portamento_from_key != MIREL_CHANNEL_INVALID_NOTE) {
        int to_key = actual_key(voice);
        // Without a portamento callback, the glide is posted with 0 ms.
        unsigned int ms =
            portamento_time != nullptr ? portamento_time(data, voice->channel, portamento_from_key, to_key) : 0;
        mirel_voice_glide(voice, portamento_from_key, to_key, ms);
    }

    // The attenuation the live modulators could still reach, never below 0; the rendering voice
    // uses it to decide that a quiet note may end.
    double lowest = std::max(0.0, voice->attenuation - attenuation_reduction(voice));
    post_real(voice, mirel_rvoice_set_min_attenuation, voice->rvoice, lowest);

    // The status changes last, after every start parameter has been posted.
    voice->status = MIREL_VOICE_ON;
}

void mirel_voice_update_param(mirel_voice_t *voice, int gen)
{
    if (voice == nullptr || !valid_gen(gen))
        return;
    // Updates always go to the main rendering voice; an overflow one keeps its old note's
    // parameters.
    mirel_rvoice_t *rv = voice->rvoice;
    const mirel_sample_t *s = voice->sample;
    double g = gen_value(voice, gen);

    switch (gen) {
    // Fine and coarse generators lead to the same update, which reads both; nothing is sent while
    // no sample is set.
    case MIREL_GEN_STARTADDROFS:
    case MIREL_GEN_STARTADDRCOARSEOFS:
        if (s != nullptr)
            post_int(voice, mirel_rvoice_set_start, rv,
                     sample_position(voice, s->start, MIREL_GEN_STARTADDROFS, MIREL_GEN_STARTADDRCOARSEOFS));
        break;
    case MIREL_GEN_ENDADDROFS:
    case MIREL_GEN_ENDADDRCOARSEOFS:
        if (s != nullptr)
            post_int(voice, mirel_rvoice_set_end, rv,
                     sample_position(voice, s->end, MIREL_GEN_ENDADDROFS, MIREL_GEN_ENDADDRCOARSEOFS));
        break;
    case MIREL_GEN_STARTLOOPADDROFS:
    case MIREL_GEN_STARTLOOPADDRCOARSEOFS:
        if (s != nullptr)
            post_int(
                voice, mirel_rvoice_set_loopstart, rv,
                sample_position(voice, s->loop_start, MIREL_GEN_STARTLOOPADDROFS, MIREL_GEN_STARTLOOPADDRCOARSEOFS));
        break;
    case MIREL_GEN_ENDLOOPADDROFS:
    case MIREL_GEN_ENDLOOPADDRCOARSEOFS:
        if (s != nullptr)
            post_int(voice, mirel_rvoice_set_loopend, rv,
                     sample_position(voice, s->loop_end, MIREL_GEN_ENDLOOPADDROFS, MIREL_GEN_ENDLOOPADDRCOARSEOFS));
        break;

    case MIREL_GEN_MODLFOTOPITCH:
        post_real(voice, mirel_rvoice_set_modlfo_to_pitch, rv, clamp(g, -12000.0, 12000.0));
        break;
    case MIREL_GEN_VIBLFOTOPITCH:
        post_real(voice, mirel_rvoice_set_viblfo_to_pitch, rv, clamp(g, -12000.0, 12000.0));
        break;
    case MIREL_GEN_MODENVTOPITCH:
        post_real(voice, mirel_rvoice_set_modenv_to_pitch, rv, clamp(g, -12000.0, 12000.0));
        break;
    // Cutoff is clamped to 1500..13500 and Q to 0..960 before posting.
    case MIREL_GEN_FILTERFC: post_real(voice, mirel_filter_set_cutoff, &rv->filter, clamp(g, 1500.0, 13500.0)); break;
    case MIREL_GEN_FILTERQ: post_real(voice, mirel_filter_set_q, &rv->filter, clamp(g, 0.0, 960.0)); break;
    case MIREL_GEN_MODLFOTOFILTERFC:
        post_real(voice, mirel_rvoice_set_modlfo_to_fc, rv, clamp(g, -12000.0, 12000.0));
        break;
    case MIREL_GEN_MODENVTOFILTERFC:
        post_real(voice, mirel_rvoice_set_modenv_to_fc, rv, clamp(g, -12000.0, 12000.0));
        break;
    case MIREL_GEN_MODLFOTOVOL: post_real(voice, mirel_rvoice_set_modlfo_to_vol, rv, clamp(g, -960.0, 960.0)); break;

    case MIREL_GEN_CHORUSSEND:
        // Sends are in tenths of a percent: 500 becomes 0.5, then is scaled by gain and 24-bit
        // scale into buffer 3 (chorus) or 2 (reverb).
        voice->chorus_send = clamp(g / 1000.0, 0.0, 1.0);
        update_buffer_amp(voice, 3, voice->chorus_send * voice->synth_gain * sample_scale);
        break;
    case MIREL_GEN_REVERBSEND:
        voice->reverb_send = clamp(g / 1000.0, 0.0, 1.0);
        update_buffer_amp(voice, 2, voice->reverb_send * voice->synth_gain * sample_scale);
        break;
    // Both generators feed the same two amplitudes, so either one recomputes both.
    case MIREL_GEN_PAN:
    case MIREL_GEN_CUSTOM_BALANCE:
        voice->pan = gen_value(voice, MIREL_GEN_PAN);
        voice->balance = gen_value(voice, MIREL_GEN_CUSTOM_BALANCE);
        update_pan_amps(voice);
        break;

    case MIREL_GEN_MODLFODELAY: update_lfo_delay(voice, &rv->modlfo, gen); break;
    case MIREL_GEN_VIBLFODELAY: update_lfo_delay(voice, &rv->viblfo, gen); break;
    case MIREL_GEN_MODLFOFREQ: update_lfo_step(voice, &rv->modlfo, gen); break;
    case MIREL_GEN_VIBLFOFREQ: update_lfo_step(voice, &rv->viblfo, gen); break;

    case MIREL_GEN_MODENVDELAY: update_delay_section(voice, &rv->modenv, gen); break;
    case MIREL_GEN_VOLENVDELAY: update_delay_section(voice, &rv->volenv, gen); break;
    case MIREL_GEN_MODENVATTACK: update_attack(voice, &rv->modenv, gen); break;
    case MIREL_GEN_VOLENVATTACK: update_attack(voice, &rv->volenv, gen); break;
    // Hold and decay always read both their own and the key-scaling generator, whichever one
    // changed.
    case MIREL_GEN_MODENVHOLD:
    case MIREL_GEN_KEYTOMODENVHOLD:
        update_hold(voice, &rv->modenv, MIREL_GEN_MODENVHOLD, MIREL_GEN_KEYTOMODENVHOLD);
        break;
    case MIREL_GEN_VOLENVHOLD:
    case MIREL_GEN_KEYTOVOLENVHOLD:
        update_hold(voice, &rv->volenv, MIREL_GEN_VOLENVHOLD, MIREL_GEN_KEYTOVOLENVHOLD);
        break;
    case MIREL_GEN_MODENVDECAY:
    case MIREL_GEN_MODENVSUSTAIN:
    case MIREL_GEN_KEYTOMODENVDECAY:
        update_decay(voice, &rv->modenv, MIREL_GEN_MODENVDECAY, MIREL_GEN_KEYTOMODENVDECAY, MIREL_GEN_MODENVSUSTAIN);
        break;
    case MIREL_GEN_VOLENVDECAY:
    case MIREL_GEN_VOLENVSUSTAIN:
    case MIREL_GEN_KEYTOVOLENVDECAY:
        update_decay(voice, &rv->volenv, MIREL_GEN_VOLENVDECAY, MIREL_GEN_KEYTOVOLENVDECAY, MIREL_GEN_VOLENVSUSTAIN);
        break;
    // The modulation envelope may release as fast as any other time generator allows; the
    // volume envelope is held to about 15.6 ms, which avoids clicks at note-off.
    case MIREL_GEN_MODENVRELEASE: update_release(voice, &rv->modenv, gen, -12000.0, 2.0); break;
    case MIREL_GEN_VOLENVRELEASE: update_release(voice, &rv->volenv, gen, -7200.0, 1.0); break;

    case MIREL_GEN_ATTENUATION:
        // The clamped attenuation is also kept for the steal score and the minimum attenuation
        // sent at start.
        voice->attenuation = clamp(g, 0.0, 1440.0);
        post_real(voice, mirel_rvoice_set_attenuation, rv, voice->attenuation);
        break;
    case MIREL_GEN_COARSETUNE:
    case MIREL_GEN_FINETUNE:
    case MIREL_GEN_PITCH:
        // Cents: coarse 2, PITCH 6000 and fine -10 give 6190.
        voice->pitch = 100.0 * gen_value(voice, MIREL_GEN_COARSETUNE) + gen_value(voice, MIREL_GEN_PITCH) +
                       gen_value(voice, MIREL_GEN_FINETUNE);
        post_real(voice, mirel_rvoice_set_pitch, rv, voice->pitch);
        break;
    case MIREL_GEN_OVERRIDEROOTKEY: update_root_pitch(voice); break;
    // The custom filter's values are sent without clamping.
    case MIREL_GEN_CUSTOM_FILTERFC: post_real(voice, mirel_filter_set_cutoff, &rv->custom_filter, g); break;
    case MIREL_GEN_CUSTOM_FILTERQ: post_real(voice, mirel_filter_set_q, &rv->custom_filter, g); break;
    // Other generators, such as SAMPLEMODE (posted in mirel_voice_gen_set) and EXCLUSIVECLASS,
    // post nothing here.
    default: break;
    }
}

void mirel_voice_noteoff(mirel_voice_t *voice, unsigned int min_note_ticks)
{
    const mirel_channel_t *channel = voice->channel;
    // Sostenuto comes first: it holds only voices whose id is below the channel's
    // sostenuto_order_id; sustain is checked next, and otherwise the voice releases now.
    if (channel != nullptr && mirel_channel_sostenuto(channel) && channel->sostenuto_order_id > voice->id)
        voice->status = MIREL_VOICE_HELD_BY_SOSTENUTO;
    else if (channel != nullptr && mirel_channel_sustained(channel))
        voice->status = MIREL_VOICE_SUSTAINED;
    else
        mirel_voice_release(voice, min_note_ticks);
}

void mirel_voice_release(mirel_voice_t *voice, unsigned int min_note_ticks)
{
    // has_noteoff marks the voice as released for mirel_voice_is_on and the steal score.
    post_int(voice, mirel_rvoice_release, voice->rvoice, static_cast<int>(min_note_ticks));
    voice->has_noteoff = 1;
}

void mirel_voice_end_exclusive(mirel_voice_t *voice, unsigned int min_note_ticks)
{
    if (!mirel_voice_is_playing(voice))
        return;
    // A fast release instead of a cut, so that the choked note does not click.
    mirel_voice_gen_set(voice, MIREL_GEN_EXCLUSIVECLASS, 0.0f);
    mirel_voice_gen_set(voice, MIREL_GEN_VOLENVRELEASE, -2000.0f);
    mirel_voice_update_param(voice, MIREL_GEN_VOLENVRELEASE);
    post_int(voice, mirel_rvoice_release, voice->rvoice, static_cast<int>(min_note_ticks));
}

void mirel_voice_stop_now(mirel_voice_t *voice)
{
    // Stops without a release phase; the sample reference stays until mirel_voice_finish.
    post_ptr(voice, mirel_rvoice_stop, voice->rvoice, nullptr);
}

void mirel_voice_finish(mirel_voice_t *voice)
{
    // Called when the voice is done; it gives up the channel and its sample reference, and leaves
    // the voice OFF.
    voice->chan = MIREL_VOICE_NO_CHANNEL;
    mirel_sample_t *sample = voice->sample;
    voice->sample = nullptr;
    release_sample(sample);
    voice->status = MIREL_VOICE_OFF;
    voice->has_noteoff = 1;
}

void mirel_voice_overflow_done(mirel_voice_t *voice)
{
    // The overflow rendering voice is free again, so the voice can be stolen once more.
    voice->can_access_overflow_rvoice = 1;
    mirel_sample_t *sample = voice->overflow_sample;
    voice->overflow_sample = nullptr;
    release_sample(sample);
}

int mirel_voice_apply_controller(mirel_voice_t *voice, int cc, int ctrl)
{
    // Marks destinations already rebuilt, so each one is recomputed once however many matching
    // modulators point to it.
    bool handled[MIREL_GEN_LAST] = {};
    for (int i = 0; i < voice->mod_count; i++) {
        const mirel_mod_t *mod = &voice->mods[i];
        // A negative ctrl skips the source test, so every modulator's destination is rebuilt.
        if (ctrl >= 0 && !mirel_mod_has_source(mod, cc, ctrl))
            continue;
        int dest = mod->dest;
        if (!valid_gen(dest) || handled[dest])
            continue;
        // Modulators of one destination add up, so the whole sum is rebuilt.
        double sum = 0.0;
        for (int k = 0; k < voice->mod_count; k++)
            if (voice->mods[k].dest == dest)
                sum += evaluate(voice, &voice->mods[k]);
        voice->gens[dest].mod = sum;
        mirel_voice_update_param(voice, dest);
        handled[dest] = true;
    }
    return 0;
}

int mirel_voice_apply_all_mods(mirel_voice_t *voice)
{
    // ctrl -1 selects every modulator.
    return mirel_voice_apply_controller(voice, 0, -1);
}

void mirel_voice_set_nrpn_offset(mirel_voice_t *voice, int gen, double value)
{
    if (!valid_gen(gen))
        return;
    // The NRPN offset replaces any earlier one rather than adding to it.
    voice->gens[gen].nrpn = value;
    voice->gens[gen].flags = MIREL_GEN_FLAG_SET;
    mirel_voice_update_param(voice, gen);
}

void mirel_voice_set_gain(mirel_voice_t *voice, float gain)
{
    // All four amplitudes include the gain, so each is re-sent.
    voice->synth_gain = std::max(gain, min_synth_gain);
    post_real(voice, mirel_rvoice_set_synth_gain, voice->rvoice, voice->synth_gain);
    update_pan_amps(voice);
    update_buffer_amp(voice, 2, voice->reverb_send * voice->synth_gain * sample_scale);
    update_buffer_amp(voice, 3, voice->chorus_send * voice->synth_gain * sample_scale);
}

void mirel_voice_set_custom_filter(mirel_voice_t *voice, int type, int flags)
{
    // Both rendering voices: the overflow one becomes the main one when the voice is stolen, and
    // the next note must not lose the filter.
    post_int_int(voice, mirel_filter_setup, &voice->rvoice->custom_filter, type, flags);
    post_int_int(voice, mirel_filter_setup, &voice->overflow_rvoice->custom_filter, type, flags);
}

void mirel_voice_glide(mirel_voice_t *voice, int from_key, int to_key, unsigned int time_ms)
{
    // The offset is in cents from the target back to the start key: 60 to 67 with scale tune 100
    // and no tuning gives -700.
    double offset = mirel_voice_key_pitch(voice, from_key) - mirel_voice_key_pitch(voice, to_key);
    // Milliseconds become blocks rounded to nearest: 100 ms at 48000 Hz with 64-frame blocks gives
    // 75.
    double blocks = voice->output_rate * static_cast<double>(0.001f) * time_ms / MIREL_BUFSIZE + 0.5;
    mirel_evq_post_int_real(voice->eventhandler, mirel_rvoice_set_glide, voice->rvoice,
                            static_cast<int>(trunc_to_uint32(blocks)), offset);
}

void mirel_voice_retrigger(mirel_voice_t *voice, int key, int vel)
{
    voice->key = static_cast<uint8_t>(key);
    voice->vel = static_cast<uint8_t>(vel);
    // Only modulators with velocity as a source are rebuilt.
    mirel_voice_apply_controller(voice, 0, MIREL_MOD_VELOCITY);
    // Hold and decay follow the key.
    mirel_voice_update_param(voice, MIREL_GEN_KEYTOMODENVHOLD);
    mirel_voice_update_param(voice, MIREL_GEN_KEYTOMODENVDECAY);
    mirel_voice_update_param(voice, MIREL_GEN_KEYTOVOLENVHOLD);
    mirel_voice_update_param(voice, MIREL_GEN_KEYTOVOLENVDECAY);
    // The base pitch follows the new key; the PITCH update then re-sends the combined tuning.
    voice->gens[MIREL_GEN_PITCH].val = mirel_voice_key_pitch(voice, actual_key(voice));
    mirel_voice_update_param(voice, MIREL_GEN_PITCH);
    post_ptr(voice, mirel_rvoice_retrigger_attack, voice->rvoice, nullptr);
}

float mirel_voice_steal_score(const mirel_voice_t *voice, const mirel_overflow_weights_t *weights,
                              unsigned int current_time)
{
    // Its previous note still owns the overflow rendering voice: there is nowhere to put a new one.
    if (!voice->can_access_overflow_rvoice)
        return 999999.0f;

    float score = 0.0f;
    // Only one category counts: drum channels first, then released voices, then held ones.
    if (voice->channel != nullptr && voice->channel->channel_type == MIREL_CHANNEL_TYPE_DRUM)
        score += weights->percussion;
    else if (voice->has_noteoff)
        score += weights->released;
    else if (voice->status == MIREL_VOICE_SUSTAINED || voice->status == MIREL_VOICE_HELD_BY_SOSTENUTO)
        score += weights->sustained;

    if (weights->age != 0.0f) {
        // Unsigned subtraction stays right across a wrap of the time counter; an age of 0 becomes
        // 1 so the division is safe.
        uint32_t age = current_time - voice->start_time;
        if (age == 0)
            age = 1;
        // The age term shrinks as the voice ages: a voice one tick old gets output_rate times the
        // weight.
        score += static_cast<float>(voice->output_rate * weights->age / age);
    }
    if (weights->volume != 0.0f)
        score += static_cast<float>(weights->volume / std::max(voice->attenuation, 0.1));

    // The channel index is checked against the array's length before it is read.
    if (voice->chan < weights->important_channels_len && weights->important_channels != nullptr &&
        weights->important_channels[voice->chan])
        score += weights->important;
    return score;
}

double mirel_voice_key_pitch(const mirel_voice_t *voice, int key)
{
    double scale_tune = voice->gens[MIREL_GEN_SCALETUNE].val;
    const mirel_tuning_t *tuning = voice->channel != nullptr ? voice->channel->tuning : nullptr;
    if (tuning != nullptr) {
        // Scale tuning stretches the tuning's intervals around the sample's root key.
        int root_key = std::clamp(trunc_to_int32(voice->root_pitch / 100.0), 0, 127);
        double x = tuning->pitch[root_key];
        // Scale tune 100 keeps the tuning's intervals and 50 halves them around the root key.
        return scale_tune / 100.0 * (tuning->pitch[std::clamp(key, 0, 127)] - x) + x;
    }
    // Without a tuning, a root of 6000 cents and scale tune 100 put key 64 at 6400 cents; scale
    // tune 50 puts it at 6200.
    return voice->root_pitch + scale_tune * (key - voice->root_pitch / 100.0);
}

// ---- Exported interface ----

int mirel_voice_is_playing(const mirel_voice_t *voice)
{
    // Sustained and sostenuto-held voices count as playing as well as ON ones.
    return voice != nullptr && (voice->status == MIREL_VOICE_ON || voice->status == MIREL_VOICE_SUSTAINED ||
                                voice->status == MIREL_VOICE_HELD_BY_SOSTENUTO);
}

int mirel_voice_is_on(const mirel_voice_t *voice)
{
    // An ON voice counts only until its release has been posted.
    return voice != nullptr && voice->status == MIREL_VOICE_ON && !voice->has_noteoff;
}

int mirel_voice_is_sustained(const mirel_voice_t *voice)
{
    return voice != nullptr && voice->status == MIREL_VOICE_SUSTAINED;
}

int mirel_voice_is_sostenuto(const mirel_voice_t *voice)
{
    return voice != nullptr && voice->status == MIREL_VOICE_HELD_BY_SOSTENUTO;
}

unsigned int mirel_voice_get_id(const mirel_voice_t *voice)
{
    // A null voice reads as 0 in every getter.
    return voice != nullptr ? voice->id : 0;
}

int mirel_voice_get_channel(const mirel_voice_t *voice)
{
    return voice != nullptr ? voice->chan : 0;
}

int mirel_voice_get_key(const mirel_voice_t *voice)
{
    return voice != nullptr ? voice->key : 0;
}

int mirel_voice_get_velocity(const mirel_voice_t *voice)
{
    return voice != nullptr ? voice->vel : 0;
}

int mirel_voice_get_actual_key(const mirel_voice_t *voice)
{
    return voice != nullptr ? actual_key(voice) : 0;
}

int mirel_voice_get_actual_velocity(const mirel_voice_t *voice)
{
    return voice != nullptr ? actual_velocity(voice) : 0;
}

void mirel_voice_gen_set(mirel_voice_t *voice, int gen, float value)
{
    if (voice == nullptr || !valid_gen(gen))
        return;
    voice->gens[gen].val = value;
    // Sets the base value only; other generators need a mirel_voice_update_param call to reach the
    // rendering voice.
    voice->gens[gen].flags = MIREL_GEN_FLAG_SET;
    // The rendering voice needs the loop mode before its first block; no update covers it.
    if (gen == MIREL_GEN_SAMPLEMODE)
        post_int(voice, mirel_rvoice_set_samplemode, voice->rvoice, trunc_to_int32(value));
}

void mirel_voice_gen_incr(mirel_voice_t *voice, int gen, float value)
{
    if (voice == nullptr || !valid_gen(gen))
        return;
    // Adds to the base value without posting anything.
    voice->gens[gen].val += value;
    voice->gens[gen].flags = MIREL_GEN_FLAG_SET;
}

float mirel_voice_gen_get(mirel_voice_t *voice, int gen)
{
    if (voice == nullptr || !valid_gen(gen))
        return 0.0f;
    return static_cast<float>(voice->gens[gen].val);
}

void mirel_voice_add_mod(mirel_voice_t *voice, mirel_mod_t *mod, int mode)
{
    if (voice == nullptr || mod == nullptr)
        return;
    // Modulators whose sources fail validation are dropped; the whole modulator list is searched
    // for an identical one.
    if (!mirel_mod_validate_sources(mod, "api mirel_voice_add_mod mod"))
        return;
    mirel_voice_add_mod_local(voice, mod, mode, voice->mod_count);
}

int mirel_voice_optimize_sample(mirel_sample_t *sample)
{
    // Returns at once for missing data, an empty sample or one already measured.
    if (sample == nullptr || sample->data == nullptr || sample->start == sample->end || sample->amplitude_valid)
        return 0;
    int32_t peak_max = 0;
    int32_t peak_min = 0;
    // Only the loop is scanned, the part that can sound for a long time; an empty loop leaves the
    // peak at its floor.
    for (uint32_t i = sample->loop_start; i < sample->loop_end; i++) {
        // 16-bit data shifted up by 8 bits, with the low byte from data24 where present, gives
        // 24-bit values.
        int32_t v = static_cast<int32_t>(sample->data[i]) * 256;
        if (sample->data24 != nullptr)
            v |= sample->data24[i];
        if (v > peak_max)
            peak_max = v;
        else if (v < peak_min)
            peak_min = v;
    }
    // The floor of 1 keeps the next division from dividing by zero.
    int32_t peak = std::max({peak_max, -peak_min, 1});
    // The amplitude at which the loop's peak falls to the noise floor: a peak of half of full
    // scale gives 2e-7 / 0.5 = 4e-7.
    sample->amplitude_that_reaches_noise_floor = noise_floor / (peak / 8388608.0);
    sample->amplitude_valid = 1;
    return 0;
}
