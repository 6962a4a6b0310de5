// The rendering voice: per-block envelopes, LFOs, pitch and filter coefficients, the sample
// position checks, the per-sample filter pass and the mix into the output buffers; plus the
// operations that voice events apply. Rendering side (or an unshared record at voice creation).
#include "engine/rvoice.h"

#include <cmath>

#include "engine/conv.h"
#include "engine/interp.h"
#include "sfont/sample.h"

namespace {

// Envelope values are levels on a 96 dB scale from the decay on.
constexpr mirel_real_t peak_attenuation_cb = 960.0;
// Amplitude at which a full-scale sample is lost in 24-bit noise, before the synthesizer gain.
constexpr mirel_real_t noise_floor = 2e-7;
// Filters below this Q are off.
constexpr mirel_real_t min_q = 0.001;

mirel_rvoice_t *as_rvoice(void *obj)
{
    return static_cast<mirel_rvoice_t *>(obj);
}

template <typename T> T clamp(T v, T lo, T hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* Envelopes and LFOs */

void env_step(mirel_env_t *env) noexcept
{
    // Sections already used up, or of length 0, are skipped. Leaving the decay lands exactly on
    // its end value, so the sustain starts where the decay was meant to stop.
    while (env->section < MIREL_ENV_FINISHED && env->count >= env->sections[env->section].count) {
        if (env->section == MIREL_ENV_DECAY)
            env->val = env->sections[MIREL_ENV_DECAY].min * env->sections[MIREL_ENV_DECAY].coeff;
        env->section++;
        env->count = 0;
    }

    const mirel_env_section_t &sec = env->sections[env->section];
    mirel_real_t v = sec.coeff * env->val + sec.incr;
    if (v < sec.min) {
        env->val = sec.min;
        if (env->section < MIREL_ENV_FINISHED)
            env->section++;
        env->count = 0;
    } else if (v > sec.max) {
        env->val = sec.max;
        if (env->section < MIREL_ENV_FINISHED)
            env->section++;
        env->count = 0;
    } else {
        env->val = v;
        env->count++;
    }
}

void env_set_section(mirel_env_t *env, uint32_t section) noexcept
{
    env->section = section;
    env->count = 0;
}

void lfo_step(mirel_lfo_t *lfo, uint32_t t) noexcept
{
    if (lfo->delay > t)
        return;
    lfo->val += lfo->incr;
    if (lfo->val > 1.0) {
        lfo->incr = -lfo->incr;
        lfo->val = 2.0 - lfo->val;
    } else if (lfo->val < -1.0) {
        lfo->incr = -lfo->incr;
        lfo->val = -2.0 - lfo->val;
    }
}

/* Filters */

void filter_reset(mirel_filter_t *f) noexcept
{
    f->hist1 = 0.0;
    f->hist2 = 0.0;
    f->last_fres = -1.0;
    f->q_lin = 0.0;
    f->startup = 1;
    f->amp = 0.0;
    f->amp_incr = 0.0;
}

// Biquad coefficients from the table, in single precision.
void filter_coefficients(mirel_filter_t *f, float cents, float q) noexcept
{
    int32_t k = static_cast<int32_t>(cents);
    k = clamp(k, static_cast<int32_t>(MIREL_SINCOS_MIN_CENTS), static_cast<int32_t>(MIREL_SINCOS_MAX_CENTS));
    const mirel_filter_sincos_t &sc = f->sincos[k - MIREL_SINCOS_MIN_CENTS];
    float alpha = sc.sin_w / (2.0f * q);
    float g = 1.0f / (1.0f + alpha);
    f->a1 = -2.0f * sc.cos_w * g;
    f->a2 = (1.0f - alpha) * g;
    float b = (f->type == MIREL_FILTER_HIGHPASS ? (1.0f + sc.cos_w) : (1.0f - sc.cos_w)) * g;
    if (!(f->flags & MIREL_FILTER_NO_GAIN_AMP))
        b = b / std::sqrt(q);
    f->b02 = b / 2.0f;
    f->b1 = f->type == MIREL_FILTER_HIGHPASS ? -b : b;
}

// Once per block: the cutoff for this block with modulation fm, gliding to it when it moved.
void filter_calc(mirel_filter_t *f, mirel_real_t output_rate, mirel_real_t fm) noexcept
{
    if (f->type == MIREL_FILTER_DISABLED)
        return;

    // Holding the cutoff below the Nyquist limit keeps the filter working as an anti-aliasing
    // filter at low sample rates instead of turning it off.
    mirel_real_t hz = mirel_conv_cutoff_cents_to_hz(f->fres + fm);
    mirel_real_t max_hz = static_cast<mirel_real_t>(0.45f) * output_rate;
    if (hz > max_hz)
        hz = max_hz;
    else if (hz < 5.0)
        hz = 5.0;
    mirel_real_t c = mirel_conv_hz_to_cents(hz);

    if (f->startup) {
        f->last_fres = c;
        f->fres_incr_count = 0;
        if (f->q_lin < min_q)
            return;
        f->startup = 0;
        filter_coefficients(f, static_cast<float>(c), static_cast<float>(f->q_lin));
    } else if (std::fabs(c - f->last_fres) > 1.0) {
        // A sudden jump of the cutoff clicks, the more so the higher the resonance.
        mirel_real_t n = 64.0 * clamp(f->q_lin, 1.0, 5.0);
        f->fres_incr = (c - f->last_fres) / n;
        f->fres_incr_count = static_cast<int32_t>(n + 0.5);
        filter_coefficients(f, static_cast<float>(f->last_fres), static_cast<float>(f->q_lin));
    } else {
        f->fres_incr_count = 0;
        if (c == f->last_fres)
            return;
        f->last_fres = c;
        filter_coefficients(f, static_cast<float>(c), static_cast<float>(f->q_lin));
    }
}

// Over the frames written. The main filter also applies the voice amplitude ramp, and does so
// even while its filtering is off, so that an unfiltered voice is still scaled.
void filter_apply(mirel_filter_t *f, mirel_real_t *buf, int count, bool with_amp) noexcept
{
    if (f->type == MIREL_FILTER_DISABLED || f->q_lin < min_q) {
        if (with_amp) {
            mirel_real_t amp = f->amp;
            for (int i = 0; i < count; i++) {
                buf[i] *= amp;
                amp += f->amp_incr;
            }
            f->amp = amp;
        }
        return;
    }

    mirel_real_t hist1 = f->hist1;
    mirel_real_t hist2 = f->hist2;
    mirel_real_t amp = f->amp;
    const mirel_real_t amp_incr = f->amp_incr;
    int32_t fres_count = f->fres_incr_count;
    int32_t q_count = f->q_incr_count;
    // The cutoff and Q glides run in single precision.
    float fres = static_cast<float>(f->last_fres);
    const float fres_incr = static_cast<float>(f->fres_incr);
    float q = static_cast<float>(f->q_lin);
    const float q_incr = static_cast<float>(f->q_incr);

    for (int i = 0; i < count; i++) {
        mirel_real_t w = buf[i] - (f->a1 * hist1 + f->a2 * hist2);
        mirel_real_t y = f->b1 * hist1 + f->b02 * (w + hist2);
        hist2 = hist1;
        hist1 = w;
        if (with_amp) {
            y *= amp;
            amp += amp_incr;
        }
        buf[i] = y;

        if (fres_count > 0 || q_count > 0) {
            if (fres_count > 0) {
                fres += fres_incr;
                fres_count--;
            }
            if (q_count > 0) {
                q += q_incr;
                q_count--;
                if (q < static_cast<float>(min_q)) {
                    q = static_cast<float>(min_q);
                    q_count = 0;
                }
            }
            filter_coefficients(f, fres, q);
        }
    }

    // Denormal-sized state would only slow the tail down.
    const mirel_real_t tiny = static_cast<mirel_real_t>(1e-20f);
    if (std::fabs(hist1) < tiny)
        hist1 = 0.0;
    if (std::fabs(hist2) < tiny)
        hist2 = 0.0;
    f->hist1 = hist1;
    f->hist2 = hist2;
    f->fres_incr_count = fres_count;
    f->q_incr_count = q_count;
    f->last_fres = fres;
    f->q_lin = q;
    if (with_amp)
        f->amp = amp;
}

void filter_set_q(mirel_filter_t *f, mirel_real_t q) noexcept
{
    mirel_real_t target;
    if ((f->flags & MIREL_FILTER_Q_ZERO_OFF) && q <= 0.0) {
        if (f->startup) {
            f->q_lin = 0.0;
            f->q_incr_count = 0;
            return;
        }
        target = 0.0;
    } else {
        if (f->flags & MIREL_FILTER_Q_LINEAR) {
            target = q;
        } else {
            // Centibels to dB; the 3.01 dB offset makes Q 0 a flat response at the cutoff.
            mirel_real_t db = q / 10.0;
            if (db >= 0.0) {
                mirel_real_t d = db > 96.0 ? 96.0 : db;
                target = std::pow(10.0, (d - static_cast<mirel_real_t>(3.01f)) / 20.0);
            } else {
                target = 0.7071312014577016;
            }
        }
        if (f->startup) {
            f->q_lin = target;
            f->q_incr_count = 0;
            return;
        }
        if (target >= min_q && f->q_lin < min_q)
            f->q_lin = min_q;
    }
    f->q_incr = (target - f->q_lin) / MIREL_BUFSIZE;
    f->q_incr_count = MIREL_BUFSIZE;
}

/* Sample positions */

// Keeps the positions inside the sample and the phase inside a loop whose points moved.
void check_sample_sanity(mirel_rvoice_t *v) noexcept
{
    const mirel_sample_t *sample = v->sample;
    const int32_t smin = static_cast<int32_t>(sample->start);
    const int32_t smax = static_cast<int32_t>(sample->end);

    v->start = clamp(v->start, smin, smax);
    v->end = clamp(v->end, smin, smax);
    if (v->end < v->start) {
        int32_t t = v->start;
        v->start = v->end;
        v->end = t;
    }
    if (v->start == v->end) {
        // Nothing to play: the voice ends with this block.
        env_set_section(&v->volenv, MIREL_ENV_FINISHED);
        env_set_section(&v->modenv, MIREL_ENV_FINISHED);
        return;
    }

    if (v->samplemode == MIREL_SAMPLEMODE_LOOP || v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE) {
        // The loop end is the first frame after the loop, so it may sit one past the sample.
        v->loopstart = clamp(v->loopstart, smin, smax + 1);
        v->loopend = clamp(v->loopend, smin, smax + 1);
        if (v->loopstart > v->loopend) {
            int32_t t = v->loopstart;
            v->loopstart = v->loopend;
            v->loopend = t;
        }
        if (v->loopend < v->loopstart + 2)
            v->samplemode = MIREL_SAMPLEMODE_UNLOOPED;

        // The sample's noise-floor amplitude was measured over its own loop: it only holds for
        // a loop inside that one, and only while the loop plays on through the release.
        if (v->loopstart >= static_cast<int32_t>(sample->loop_start) &&
            v->loopend <= static_cast<int32_t>(sample->loop_end)) {
            if (v->samplemode == MIREL_SAMPLEMODE_LOOP && sample->amplitude_valid)
                v->noise_floor_loop = sample->amplitude_that_reaches_noise_floor / v->synth_gain;
            else
                v->noise_floor_loop = v->noise_floor_nonloop;
        }
    }

    if (v->sanity_flags & MIREL_SANITY_STARTUP) {
        if (smax + 1 - smin <= 1 &&
            (v->samplemode == MIREL_SAMPLEMODE_LOOP || v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE))
            v->samplemode = MIREL_SAMPLEMODE_UNLOOPED;
        v->phase = mirel_phase_from_index(v->start);
    }

    // The interpolation cannot recover from a phase beyond the loop end; a phase before the loop
    // start simply plays into the loop.
    if (v->samplemode == MIREL_SAMPLEMODE_LOOP ||
        (v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE && v->volenv.section < MIREL_ENV_RELEASE)) {
        if (v->loopend <= mirel_phase_index(v->phase))
            v->phase = mirel_phase_from_index(v->loopstart);
    }

    v->sanity_flags = 0;
}

/* Release and retrigger */

void release(mirel_rvoice_t *v, uint32_t min_ticks) noexcept
{
    if (min_ticks > v->ticks) {
        // Too short a note: release once it has played that long.
        v->noteoff_ticks = min_ticks;
        return;
    }
    v->noteoff_ticks = 0;

    if (v->volenv.section == MIREL_ENV_ATTACK && v->volenv.val > 0.0) {
        // The attack ramps the amplitude linearly; the release works on the 96 dB level scale.
        // Re-express the current amplitude as such a level so that the sound does not jump.
        mirel_real_t lfo_cb = -(v->modlfo_to_vol * v->modlfo.val);
        mirel_real_t x = v->volenv.val * mirel_conv_cb_to_amp(lfo_cb);
        mirel_real_t c = (-86.85889638065036 * std::log(x) - lfo_cb) / peak_attenuation_cb - 1.0;
        v->volenv.val = c > 0.0 ? 0.0 : (c < -1.0 ? 1.0 : -c);
    }
    if (v->modenv.section == MIREL_ENV_ATTACK && v->modenv.val > 0.0) {
        // The modulation envelope's attack is used through the convex curve.
        v->modenv.val = clamp(mirel_conv_convex(127.0 * v->modenv.val), 0.0, 1.0);
    }
    env_set_section(&v->volenv, MIREL_ENV_RELEASE);
    env_set_section(&v->modenv, MIREL_ENV_RELEASE);
}

} // namespace

void mirel_filter_sincos_fill(mirel_filter_sincos_t *table, mirel_real_t sample_rate)
{
    const float k = static_cast<float>(2.0 * M_PI / sample_rate);
    for (int c = MIREL_SINCOS_MIN_CENTS; c <= MIREL_SINCOS_MAX_CENTS; c++) {
        float w = static_cast<float>(mirel_conv_cutoff_cents_to_hz(c)) * k;
        table[c - MIREL_SINCOS_MIN_CENTS].sin_w = std::sin(w);
        table[c - MIREL_SINCOS_MIN_CENTS].cos_w = std::cos(w);
    }
}

void mirel_filter_set_sincos(mirel_filter_t *filter, const mirel_filter_sincos_t *table) noexcept
{
    filter->sincos = table;
}

/* Block render */

int mirel_rvoice_write(mirel_rvoice_t *v, mirel_real_t *buf) noexcept
{
    if (!v->sample)
        return 0;

    if (v->sanity_flags)
        check_sample_sanity(v);

    if (v->noteoff_ticks != 0 && v->ticks >= v->noteoff_ticks)
        release(v, 0);

    const uint32_t t = v->ticks;
    v->ticks += MIREL_BUFSIZE;

    env_step(&v->volenv);
    if (v->volenv.section == MIREL_ENV_FINISHED)
        return 0;
    env_step(&v->modenv);

    lfo_step(&v->modlfo, t);
    lfo_step(&v->viblfo, t);

    // Amplitude; the delay section is silent.
    bool silent = true;
    if (v->volenv.section != MIREL_ENV_DELAY) {
        mirel_real_t target;
        if (v->volenv.section == MIREL_ENV_ATTACK) {
            // The attack is linear in amplitude.
            target = mirel_conv_cb_to_amp(v->attenuation) * mirel_conv_cb_to_amp(-v->modlfo_to_vol * v->modlfo.val) *
                     v->volenv.val;
        } else {
            target =
                mirel_conv_cb_to_amp(v->attenuation) *
                mirel_conv_cb_to_amp(peak_attenuation_cb * (1.0 - v->volenv.val) - v->modlfo_to_vol * v->modlfo.val);
            // The envelope only falls from here on and the attenuation cannot drop below its
            // lower bound: once that bound is under the noise floor the voice is done.
            mirel_real_t floor = v->has_looped ? v->noise_floor_loop : v->noise_floor_nonloop;
            if (mirel_conv_cb_to_amp(v->min_attenuation_cB) * v->volenv.val < floor)
                return 0;
        }
        v->filter.amp_incr = (target - v->filter.amp) / MIREL_BUFSIZE;
        silent = v->filter.amp_incr == 0.0 && v->filter.amp == 0.0;
    }

    // The modulation envelope's attack acts through the convex curve.
    mirel_real_t m = v->modenv.section == MIREL_ENV_ATTACK ? mirel_conv_convex(127.0 * v->modenv.val) : v->modenv.val;

    v->phase_incr = mirel_conv_cents_to_hz(v->pitch + v->pitchoffset + v->modlfo_to_pitch * v->modlfo.val +
                                           v->viblfo_to_pitch * v->viblfo.val + v->modenv_to_pitch * m) /
                    v->root_pitch_hz;

    // The glide moves its offset towards 0; this block already used the old offset.
    if (v->pitchinc > 0.0) {
        v->pitchoffset += v->pitchinc;
        if (v->pitchoffset > 0.0) {
            v->pitchoffset = 0.0;
            v->pitchinc = 0.0;
        }
    } else if (v->pitchinc < 0.0) {
        v->pitchoffset += v->pitchinc;
        if (v->pitchoffset < 0.0) {
            v->pitchoffset = 0.0;
            v->pitchinc = 0.0;
        }
    }

    // A phase that does not move would hold the voice forever. A pitch far above hearing is
    // held to a step that the 32.32 fixed-point phase can take, and that still leaves any
    // sample within a block.
    constexpr mirel_real_t max_phase_incr = 65536.0;
    if (v->phase_incr == 0.0)
        v->phase_incr = 1.0;
    else if (!(v->phase_incr < max_phase_incr))
        v->phase_incr = max_phase_incr;

    const bool before_release = v->volenv.section < MIREL_ENV_RELEASE;
    const bool looping = v->samplemode == MIREL_SAMPLEMODE_LOOP ||
                         (v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE && before_release);
    if (v->samplemode == MIREL_SAMPLEMODE_START_ON_RELEASE && before_release)
        return -1;

    filter_calc(&v->filter, v->output_rate, m * v->modenv_to_fc + v->modlfo_to_fc * v->modlfo.val);
    mirel_real_t custom_fm = 0.0;
    if (v->custom_filter.flags & MIREL_FILTER_FOLLOW_PITCH)
        custom_fm = v->pitch + v->pitchoffset - (100.0 * v->sample->original_pitch + v->sample->pitch_correction);
    filter_calc(&v->custom_filter, v->output_rate, custom_fm);

    if (silent) {
        // Nothing audible, but the sample keeps playing so that it stays in time.
        const uint64_t incr = mirel_phase_from_real(v->phase_incr);
        if (looping) {
            const uint64_t loop_len = static_cast<uint64_t>(static_cast<uint32_t>(v->loopend - v->loopstart)) << 32;
            const int32_t last = v->loopend - 1;
            while (mirel_phase_index_round(v->phase) > last) {
                v->phase -= loop_len;
                v->has_looped = 1;
            }
            for (int i = 0; i < MIREL_BUFSIZE; i++) {
                buf[i] = 0.0;
                v->phase += incr;
            }
            if (mirel_phase_index_round(v->phase) > last) {
                v->phase -= loop_len;
                v->has_looped = 1;
            }
            return MIREL_BUFSIZE;
        }
        if (mirel_phase_index_round(v->phase) > v->end)
            return 0;
        for (int i = 0; i < MIREL_BUFSIZE; i++)
            buf[i] = 0.0;
        v->phase += incr * MIREL_BUFSIZE;
        return MIREL_BUFSIZE;
    }

    int n = mirel_interp_block(v, buf, looping ? 1 : 0);
    if (n > 0) {
        filter_apply(&v->custom_filter, buf, n, false);
        filter_apply(&v->filter, buf, n, true);
    }
    return n;
}

void mirel_rvoice_mix(mirel_rvoice_t *v, const mirel_real_t *samples, int first_block, int frame_count,
                      mirel_real_t *const *dest_bufs, int dest_count) noexcept
{
    if (frame_count <= 0)
        return;
    const int offset = first_block * MIREL_BUFSIZE;
    const mirel_real_t *src = samples + offset;
    const int ramp_frames = frame_count < MIREL_BUFSIZE ? frame_count : MIREL_BUFSIZE;

    for (int b = 0; b < v->buffer_count; b++) {
        mirel_rvoice_buffer_t &out = v->buffers[b];
        if (out.mapping < 0 || out.mapping >= dest_count || dest_bufs[out.mapping] == nullptr)
            continue;
        if (out.current_amp == 0.0 && out.target_amp == 0.0)
            continue;
        mirel_real_t *dst = dest_bufs[out.mapping] + offset;
        // The gain glides over the first block so that a changed pan or send does not click.
        const mirel_real_t step = (out.target_amp - out.current_amp) / MIREL_BUFSIZE;
        for (int j = 0; j < ramp_frames; j++)
            dst[j] += (out.current_amp + j * step) * src[j];
        if (out.target_amp > 0.0) {
            for (int j = MIREL_BUFSIZE; j < frame_count; j++)
                dst[j] += out.target_amp * src[j];
        }
        out.current_amp = out.target_amp;
    }
}

/* Operations carried by events */

MIREL_RVOICE_FUNCTION(mirel_rvoice_reset)
{
    (void)param;
    mirel_rvoice_t *v = as_rvoice(obj);
    v->has_looped = 0;
    v->ticks = 0;
    v->noteoff_ticks = 0;
    v->modlfo.val = 0.0;
    v->viblfo.val = 0.0;
    env_set_section(&v->volenv, MIREL_ENV_DELAY);
    v->volenv.val = 0.0;
    env_set_section(&v->modenv, MIREL_ENV_DELAY);
    v->modenv.val = 0.0;
    v->pitchoffset = 0.0;
    v->pitchinc = 0.0;
    filter_reset(&v->filter);
    filter_reset(&v->custom_filter);
    v->sanity_flags |= MIREL_SANITY_STARTUP;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_release)
{
    release(as_rvoice(obj), static_cast<uint32_t>(param[0].i));
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_stop)
{
    (void)param;
    mirel_rvoice_t *v = as_rvoice(obj);
    env_set_section(&v->volenv, MIREL_ENV_FINISHED);
    env_set_section(&v->modenv, MIREL_ENV_FINISHED);
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_retrigger_attack)
{
    (void)param;
    mirel_rvoice_t *v = as_rvoice(obj);

    // A legato note starts a new attack from the level heard now, re-expressed as a linear
    // amplitude (the scale of the attack).
    if (v->volenv.section >= MIREL_ENV_HOLD) {
        v->volenv.val = clamp(mirel_conv_cb_to_amp(peak_attenuation_cb * (1.0 - v->volenv.val)), 0.0, 1.0);
        env_set_section(&v->volenv, MIREL_ENV_ATTACK);
    }
    // The new note may have another attenuation: keep the heard level across the change.
    v->volenv.val = v->volenv.val * mirel_conv_cb_to_amp(v->prev_attenuation) / mirel_conv_cb_to_amp(v->attenuation);

    mirel_env_section_t &attack = v->volenv.sections[MIREL_ENV_ATTACK];
    const uint32_t n = attack.count;
    if (v->volenv.val <= 1.0) {
        attack.incr = static_cast<mirel_real_t>(1.0f / static_cast<float>(n));
        attack.min = -1.0;
        attack.max = 1.0;
    } else {
        // Louder than the new note's peak: the attack falls to it instead.
        attack.incr = -v->volenv.val / n;
        attack.min = 1.0;
        attack.max = v->volenv.val;
    }

    if (v->modenv.section >= MIREL_ENV_HOLD) {
        v->modenv.val = clamp(mirel_conv_cb_to_amp(480.0 * (1.0 - v->modenv.val)), 0.0, 1.0);
        env_set_section(&v->modenv, MIREL_ENV_ATTACK);
    }
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_glide)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    int32_t count = param[0].i;
    if (count != 0) {
        v->pitchoffset += param[1].real;
        v->pitchinc = -v->pitchoffset / count;
    }
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_output_rate)
{
    as_rvoice(obj)->output_rate = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_interpolation)
{
    as_rvoice(obj)->interp_method = param[0].i;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_root_pitch_hz)
{
    as_rvoice(obj)->root_pitch_hz = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_pitch)
{
    as_rvoice(obj)->pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_attenuation)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->prev_attenuation = v->attenuation;
    v->attenuation = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_min_attenuation)
{
    as_rvoice(obj)->min_attenuation_cB = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_pitch)
{
    as_rvoice(obj)->modlfo_to_pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_viblfo_to_pitch)
{
    as_rvoice(obj)->viblfo_to_pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modenv_to_pitch)
{
    as_rvoice(obj)->modenv_to_pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_fc)
{
    as_rvoice(obj)->modlfo_to_fc = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modenv_to_fc)
{
    as_rvoice(obj)->modenv_to_fc = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_vol)
{
    as_rvoice(obj)->modlfo_to_vol = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_synth_gain)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->synth_gain = param[0].real;
    // The noise floor is fixed at the output; a louder synthesizer reaches it later.
    v->noise_floor_nonloop = noise_floor / v->synth_gain;
    v->noise_floor_loop = v->noise_floor_nonloop;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_start)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->start = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_end)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->end = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_loopstart)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->loopstart = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_loopend)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->loopend = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_samplemode)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->samplemode = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_sample)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->sample = static_cast<mirel_sample_t *>(param[0].ptr);
    if (v->sample)
        v->sanity_flags |= MIREL_SANITY_STARTUP;
}

namespace {

// The output entry at index, creating silent entries up to it; null for an index out of range.
mirel_rvoice_buffer_t *output_entry(mirel_rvoice_t *v, int32_t index) noexcept
{
    if (index < 0 || index >= MIREL_RVOICE_MAX_BUFS)
        return nullptr;
    for (int32_t b = v->buffer_count; b <= index; b++) {
        v->buffers[b].current_amp = 0.0;
        v->buffers[b].target_amp = 0.0;
    }
    if (index >= v->buffer_count)
        v->buffer_count = index + 1;
    return &v->buffers[index];
}

} // namespace

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_buffer_amp)
{
    mirel_rvoice_buffer_t *out = output_entry(as_rvoice(obj), param[0].i);
    if (out)
        out->target_amp = param[1].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_buffer_map)
{
    mirel_rvoice_buffer_t *out = output_entry(as_rvoice(obj), param[0].i);
    if (out)
        out->mapping = param[1].i;
}

MIREL_RVOICE_FUNCTION(mirel_env_set_section)
{
    mirel_env_t *env = static_cast<mirel_env_t *>(obj);
    int32_t section = param[0].i;
    if (section < 0 || section >= MIREL_ENV_SECTIONS)
        return;
    mirel_env_section_t &sec = env->sections[section];
    sec.count = static_cast<uint32_t>(param[1].i);
    sec.coeff = param[2].real;
    sec.incr = param[3].real;
    sec.min = param[4].real;
    sec.max = param[5].real;
}

MIREL_RVOICE_FUNCTION(mirel_lfo_set_delay)
{
    static_cast<mirel_lfo_t *>(obj)->delay = static_cast<uint32_t>(param[0].i);
}

MIREL_RVOICE_FUNCTION(mirel_lfo_set_step)
{
    static_cast<mirel_lfo_t *>(obj)->incr = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_filter_setup)
{
    mirel_filter_t *f = static_cast<mirel_filter_t *>(obj);
    f->type = param[0].i;
    f->flags = param[1].i;
    if (f->type != MIREL_FILTER_DISABLED)
        filter_reset(f);
}

MIREL_RVOICE_FUNCTION(mirel_filter_set_cutoff)
{
    static_cast<mirel_filter_t *>(obj)->fres = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_filter_set_q)
{
    filter_set_q(static_cast<mirel_filter_t *>(obj), param[0].real);
}
