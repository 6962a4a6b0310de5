// Loading a SoundFont 2 file into presets, instruments, zones and samples; the preset note-on;
// iteration and freeing. Control side.
#include "sfont/sf2_font.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "mirelsynth/voice.h"
#include "engine/voice.h"
#include "sfont/sample_cache.h"
#include "sfont/sf2_reader.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/voice_alloc.h"
#include "utils/threads.h"

namespace
{

mirel_sf2_font_t *font_of(mirel_sfont_t *sfont)
{
    return static_cast<mirel_sf2_font_t *>(sfont->data);
}

// ---- Destruction ----

void destroy_inst_zone(mirel_sf2_inst_zone_t *zone)
{
    if (zone == nullptr)
        return;
    mirel_mod_free_list(zone->mods);
    delete zone;
}

void destroy_preset_zone(mirel_sf2_preset_zone_t *zone)
{
    if (zone == nullptr)
        return;
    mirel_mod_free_list(zone->mods);
    delete zone;
}

void destroy_instrument(mirel_sf2_instrument_t *inst)
{
    if (inst == nullptr)
        return;
    destroy_inst_zone(inst->global_zone);
    for (mirel_sf2_inst_zone_t *zone = inst->zones; zone != nullptr;) {
        mirel_sf2_inst_zone_t *next = zone->next;
        destroy_inst_zone(zone);
        zone = next;
    }
    delete inst;
}

void destroy_preset_data(mirel_sf2_preset_t *preset)
{
    if (preset == nullptr)
        return;
    destroy_preset_zone(preset->global_zone);
    for (mirel_sf2_preset_zone_t *zone = preset->zones; zone != nullptr;) {
        mirel_sf2_preset_zone_t *next = zone->next;
        destroy_preset_zone(zone);
        zone = next;
    }
    delete preset;
}

void preset_free(mirel_preset_t *preset)
{
    if (preset == nullptr)
        return;
    destroy_preset_data(static_cast<mirel_sf2_preset_t *>(preset->data));
    delete_mirel_preset(preset);
}

// Frees the font and everything it owns, the wrapping SoundFont record last. Sample data goes
// back to the cache: per sample for data loaded on demand, once for the shared block.
void destroy_font(mirel_sf2_font_t *font)
{
    for (mirel_sample_t *sample : font->samples) {
        if (sample->data != nullptr && sample->data != font->sampledata)
            mirel_samplecache_release(sample->data);
        delete_mirel_sample(sample);
    }
    if (font->sampledata != nullptr)
        mirel_samplecache_release(font->sampledata);
    for (mirel_preset_t *preset : font->presets)
        preset_free(preset);
    for (mirel_sf2_instrument_t *inst : font->instruments)
        destroy_instrument(inst);
    std::free(font->filename);
    mirel_sfont_t *sfont = font->sfont;
    delete font;
    delete_mirel_sfont(sfont);
}

// ---- Import of zones ----

void init_range(mirel_key_vel_range_t &range, const mirel_key_vel_range_t *inherited)
{
    mirel_zone_range_init(&range);
    if (inherited != nullptr) {
        range.keylo = inherited->keylo;
        range.keyhi = inherited->keyhi;
        range.vello = inherited->vello;
        range.velhi = inherited->velhi;
    }
}

// A zone's generators while it is imported: the values of the set ones, by number.
struct zone_gen_values {
    uint64_t set = 0;
    float values[MIREL_GEN_LAST];

    void put(int id, float value)
    {
        set |= uint64_t{1} << id;
        values[id] = value;
    }
    bool has(int id) const { return (set >> id) & 1; }
    void clear(int id) { set &= ~(uint64_t{1} << id); }
};

// Values are kept in single precision, the precision in which note-on hands them to voices.
void import_gens(zone_gen_values &gens, mirel_key_vel_range_t &range,
                 const std::vector<mirel_sf2_gen_record_t> &records)
{
    // 0.4 as single precision: the value SoundFont 2 files have always been played with, which
    // makes their attenuation match what their authors heard.
    constexpr float attenuation_factor = 0.4f;
    for (const mirel_sf2_gen_record_t &rec : records) {
        const int id = rec.id;
        if (id >= MIREL_GEN_LAST)
            continue;
        switch (id) {
        case MIREL_GEN_INSTRUMENT:
        case MIREL_GEN_SAMPLEID: gens.put(id, static_cast<float>(rec.amount)); break;
        case MIREL_GEN_KEYRANGE:
            range.keylo = mirel_sf2_gen_range_low(rec);
            range.keyhi = mirel_sf2_gen_range_high(rec);
            break;
        case MIREL_GEN_VELRANGE:
            range.vello = mirel_sf2_gen_range_low(rec);
            range.velhi = mirel_sf2_gen_range_high(rec);
            break;
        case MIREL_GEN_ATTENUATION:
            gens.put(id, static_cast<float>(static_cast<double>(mirel_sf2_gen_signed(rec)) *
                                            static_cast<double>(attenuation_factor)));
            break;
        default: gens.put(id, mirel_sf2_gen_signed(rec)); break;
        }
    }
}

// Appends the set values to the font's list, in ascending generator order, and says where they
// start. False (after "Out of memory", with the list as it was) when the list cannot grow.
bool store_gens(mirel_sf2_font_t *font, const zone_gen_values &gens, mirel_sf2_zone_gens_t *stored)
{
    const size_t first = font->gen_values.size();
    try {
        for (int id = 0; id < MIREL_GEN_LAST; id++)
            if (gens.has(id))
                font->gen_values.push_back(gens.values[id]);
    } catch (const std::bad_alloc &) {
        font->gen_values.resize(first);
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return false;
    }
    *stored = mirel_sf2_zone_gens_t{gens.set, static_cast<uint32_t>(first)};
    return true;
}

// A SoundFont 2 source operator: controller or general source index in bits 0..6, CC flag in
// bit 7, direction in bit 8, polarity in bit 9 and the curve type from bit 10 on. Only the four
// curves SoundFont 2 defines are known; false for any other.
bool convert_source(uint16_t s, uint8_t &src, uint8_t &flags)
{
    src = static_cast<uint8_t>(s & 0x7F);
    flags = 0;
    if (s & 0x100)
        flags |= MIREL_MOD_NEGATIVE;
    if (s & 0x200)
        flags |= MIREL_MOD_BIPOLAR;
    if (s & 0x80)
        flags |= MIREL_MOD_CC;
    switch (s >> 10) {
    case 0: flags |= MIREL_MOD_LINEAR; return true;
    case 1: flags |= MIREL_MOD_CONCAVE; return true;
    case 2: flags |= MIREL_MOD_CONVEX; return true;
    case 3: flags |= MIREL_MOD_SWITCH; return true;
    default: return false;
    }
}

// Builds a zone's modulator chain in record order, then drops what a voice could not use:
// modulators with invalid sources, all but the last of identical ones (SoundFont 2 lets a later
// modulator replace an identical earlier one), and everything past the 64th. False only when
// memory ran out (after the allocator's message); *out is then null.
bool import_mods(const std::vector<mirel_sf2_mod_record_t> &records, const std::string &zone_name, mirel_mod_t **out)
{
    *out = nullptr;
    mirel_mod_t *head = nullptr;
    mirel_mod_t **tail = &head;
    for (const mirel_sf2_mod_record_t &rec : records) {
        mirel_mod_t *mod = new_mirel_mod();
        if (mod == nullptr) {
            mirel_mod_free_list(head);
            return false;
        }
        mod->amount = rec.amount;
        const bool src1_ok = convert_source(rec.src, mod->src1, mod->flags1);
        const bool src2_ok = convert_source(rec.amtsrc, mod->src2, mod->flags2);
        if (!src1_ok || !src2_ok)
            mod->amount = 0;
        mod->dest = static_cast<uint8_t>(rec.dest & 0xFF);
        if (rec.trans == MIREL_MOD_TRANSFORM_LINEAR || rec.trans == MIREL_MOD_TRANSFORM_ABS) {
            mod->trans = static_cast<uint8_t>(rec.trans);
        } else {
            mod->trans = MIREL_MOD_TRANSFORM_LINEAR;
            mod->amount = 0;
        }
        *tail = mod;
        tail = &mod->next;
    }

    int m = 0;
    mirel_mod_t **link = &head;
    char name[300];
    while (*link != nullptr) {
        mirel_mod_t *mod = *link;
        std::snprintf(name, sizeof name, "%s/mod%d", zone_name.c_str(), m++);
        bool drop = false;
        if (!mirel_mod_validate_sources(mod, name)) {
            drop = true;
        } else {
            for (const mirel_mod_t *later = mod->next; later != nullptr; later = later->next) {
                if (mirel_mod_test_identity(mod, later)) {
                    mirel_log(MIREL_LOG_WARN, "Ignoring identical modulator %s", name);
                    drop = true;
                    break;
                }
            }
        }
        if (drop) {
            *link = mod->next;
            delete_mirel_mod(mod);
        } else {
            link = &mod->next;
        }
    }

    int count = 0;
    for (mirel_mod_t *mod = head; mod != nullptr; mod = mod->next) {
        if (++count == MIREL_SF2_MAX_ZONE_MODS && mod->next != nullptr) {
            mirel_log(MIREL_LOG_WARN, "%s, modulators count limited to %d", zone_name.c_str(), MIREL_SF2_MAX_ZONE_MODS);
            mirel_mod_free_list(mod->next);
            mod->next = nullptr;
            break;
        }
    }
    *out = head;
    return true;
}

// ---- Import of instruments and presets ----

const mirel_sf2_sample_header_t *find_sample_header(const mirel_sf2_file_t *sf, int index)
{
    for (const mirel_sf2_sample_header_t &hdr : sf->samples)
        if (hdr.idx == index)
            return &hdr;
    return nullptr;
}

const mirel_sf2_inst_header_t *find_inst_header(const mirel_sf2_file_t *sf, int index)
{
    for (const mirel_sf2_inst_header_t &hdr : sf->insts)
        if (hdr.idx == index)
            return &hdr;
    return nullptr;
}

std::string zone_name(const char *prefix, const char *owner, int z)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s:%s/%d", prefix, owner, z);
    return buf;
}

// Null on failure, after a message.
mirel_sf2_instrument_t *import_instrument(mirel_sf2_font_t *font, const mirel_sf2_file_t *sf,
                                          const mirel_sf2_inst_header_t &hdr)
{
    auto *inst = new (std::nothrow) mirel_sf2_instrument_t{};
    if (inst == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    std::snprintf(inst->name, sizeof inst->name, "%s", hdr.name[0] != '\0' ? hdr.name : "<untitled>");
    inst->index = hdr.idx;

    int z = 0;
    for (const mirel_sf2_zone_record_t &rec : hdr.zones) {
        auto *zone = new (std::nothrow) mirel_sf2_inst_zone_t{};
        if (zone == nullptr) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            destroy_instrument(inst);
            return nullptr;
        }
        std::string name;
        try {
            name = zone_name("iz", inst->name, z);
        } catch (const std::bad_alloc &) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            destroy_inst_zone(zone);
            destroy_instrument(inst);
            return nullptr;
        }
        zone_gen_values gens;
        init_range(zone->range, inst->global_zone ? &inst->global_zone->range : nullptr);
        import_gens(gens, zone->range, rec.gens);
        if (!import_mods(rec.mods, name, &zone->mods)) {
            destroy_inst_zone(zone);
            destroy_instrument(inst);
            return nullptr;
        }
        if (gens.has(MIREL_GEN_SAMPLEID)) {
            const auto index = static_cast<int>(gens.values[MIREL_GEN_SAMPLEID]);
            const mirel_sf2_sample_header_t *shdr = find_sample_header(sf, index);
            if (shdr == nullptr) {
                mirel_log(MIREL_LOG_ERROR, "Instrument zone '%s': Invalid sample reference", name.c_str());
                mirel_log(MIREL_LOG_ERROR, "mirel_inst_zone_import_sfont() failed for instrument %s", inst->name);
                destroy_inst_zone(zone);
                destroy_instrument(inst);
                return nullptr;
            }
            zone->sample = shdr->sample;
            gens.clear(MIREL_GEN_SAMPLEID);
        }
        if (!store_gens(font, gens, &zone->gens)) {
            destroy_inst_zone(zone);
            destroy_instrument(inst);
            return nullptr;
        }
        if (z == 0 && zone->sample == nullptr) {
            inst->global_zone = zone;
        } else {
            zone->next = inst->zones;
            inst->zones = zone;
        }
        z++;
    }
    return inst;
}

// The font's instrument with that file index, imported on its first use. Null on failure,
// after a message.
mirel_sf2_instrument_t *use_instrument(mirel_sf2_font_t *font, const mirel_sf2_file_t *sf, int index,
                                       const std::string &zone)
{
    for (mirel_sf2_instrument_t *inst : font->instruments)
        if (inst->index == index)
            return inst;
    const mirel_sf2_inst_header_t *hdr = find_inst_header(sf, index);
    if (hdr == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Preset zone %s: Invalid instrument reference", zone.c_str());
        return nullptr;
    }
    mirel_sf2_instrument_t *inst = import_instrument(font, sf, *hdr);
    if (inst == nullptr)
        return nullptr;
    try {
        font->instruments.push_back(inst);
    } catch (const std::bad_alloc &) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        destroy_instrument(inst);
        return nullptr;
    }
    return inst;
}

// Null on failure, after a message.
mirel_sf2_preset_t *import_preset(mirel_sf2_font_t *font, const mirel_sf2_file_t *sf,
                                  const mirel_sf2_preset_header_t &hdr)
{
    auto *preset = new (std::nothrow) mirel_sf2_preset_t{};
    if (preset == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    if (hdr.name[0] != '\0')
        std::snprintf(preset->name, sizeof preset->name, "%s", hdr.name);
    else
        std::snprintf(preset->name, sizeof preset->name, "Bank%d,Pre%d", hdr.bank, hdr.prenum);
    preset->bank = hdr.bank;
    preset->program = hdr.prenum;

    int z = 0;
    for (const mirel_sf2_zone_record_t &rec : hdr.zones) {
        auto *zone = new (std::nothrow) mirel_sf2_preset_zone_t{};
        if (zone == nullptr) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            destroy_preset_data(preset);
            return nullptr;
        }
        std::string name;
        try {
            name = zone_name("pz", preset->name, z);
        } catch (const std::bad_alloc &) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            destroy_preset_zone(zone);
            destroy_preset_data(preset);
            return nullptr;
        }
        zone_gen_values gens;
        init_range(zone->range, preset->global_zone ? &preset->global_zone->range : nullptr);
        import_gens(gens, zone->range, rec.gens);
        if (!import_mods(rec.mods, name, &zone->mods)) {
            destroy_preset_zone(zone);
            destroy_preset_data(preset);
            return nullptr;
        }
        if (gens.has(MIREL_GEN_INSTRUMENT)) {
            zone->instrument = use_instrument(font, sf, static_cast<int>(gens.values[MIREL_GEN_INSTRUMENT]), name);
            if (zone->instrument == nullptr) {
                destroy_preset_zone(zone);
                destroy_preset_data(preset);
                return nullptr;
            }
            // Precomputed here so that note-on only walks these records.
            size_t zones = 0;
            for (mirel_sf2_inst_zone_t *iz = zone->instrument->zones; iz != nullptr; iz = iz->next)
                zones++;
            try {
                zone->ranges.reserve(zones);
            } catch (const std::bad_alloc &) {
                mirel_log(MIREL_LOG_ERROR, "Out of memory");
                destroy_preset_zone(zone);
                destroy_preset_data(preset);
                return nullptr;
            }
            for (mirel_sf2_inst_zone_t *iz = zone->instrument->zones; iz != nullptr; iz = iz->next) {
                if (iz->sample == nullptr || (iz->sample->sample_type & MIREL_SAMPLETYPE_ROM))
                    continue;
                mirel_key_vel_range_t range;
                mirel_zone_range_init(&range);
                range.keylo = std::max(zone->range.keylo, iz->range.keylo);
                range.keyhi = std::min(zone->range.keyhi, iz->range.keyhi);
                range.vello = std::max(zone->range.vello, iz->range.vello);
                range.velhi = std::min(zone->range.velhi, iz->range.velhi);
                range.inst_zone = iz;
                try {
                    zone->ranges.push_back(range);
                } catch (const std::bad_alloc &) {
                    mirel_log(MIREL_LOG_ERROR, "Out of memory");
                    destroy_preset_zone(zone);
                    destroy_preset_data(preset);
                    return nullptr;
                }
            }
            gens.clear(MIREL_GEN_INSTRUMENT);
        }
        if (!store_gens(font, gens, &zone->gens)) {
            destroy_preset_zone(zone);
            destroy_preset_data(preset);
            return nullptr;
        }
        if (z == 0 && zone->instrument == nullptr) {
            preset->global_zone = zone;
        } else {
            zone->next = preset->zones;
            preset->zones = zone;
        }
        z++;
    }
    return preset;
}

// Null when the header is rejected (the reader's check says why) or memory runs out.
mirel_sample_t *create_sample(mirel_sf2_font_t *font, const mirel_sf2_sample_header_t &hdr)
{
    mirel_sample_t *sample = new_mirel_sample();
    if (sample == nullptr)
        return nullptr;
    std::memcpy(sample->name, hdr.name, sizeof sample->name);
    sample->name[sizeof sample->name - 1] = '\0';
    sample->source_start = hdr.start;
    sample->source_end = hdr.end > 0 ? hdr.end - 1 : 0;
    sample->source_loop_start = hdr.loopstart;
    sample->source_loop_end = hdr.loopend;
    sample->start = sample->source_start;
    sample->end = sample->source_end;
    sample->loop_start = sample->source_loop_start;
    sample->loop_end = sample->source_loop_end;
    sample->sample_rate = hdr.samplerate;
    sample->original_pitch = hdr.origpitch;
    sample->pitch_correction = hdr.pitchadj;
    sample->sample_type = hdr.sampletype;
    sample->default_modulators = font->sfont->default_mods;
    sample->notify = font->dynamic_samples ? mirel_sf2_sample_notify : nullptr;
    mirel_log(MIREL_LOG_DEBUG, "Discovering sample '%s', src_start %d, loop_start %d, loop_end %d, src_end %d",
              sample->name, static_cast<int>(sample->source_start), static_cast<int>(sample->source_loop_start),
              static_cast<int>(sample->source_loop_end), static_cast<int>(sample->source_end));
    if (mirel_sf2_check_sample(sample, font->samplesize) != MIREL_OK) {
        delete_mirel_sample(sample);
        return nullptr;
    }
    return sample;
}

// ---- SoundFont and preset callbacks ----

const char *font_get_name(mirel_sfont_t *sfont)
{
    return font_of(sfont)->filename;
}

mirel_preset_t *font_get_preset(mirel_sfont_t *sfont, int bank, int program)
{
    for (mirel_preset_t *preset : font_of(sfont)->presets) {
        auto *p = static_cast<mirel_sf2_preset_t *>(preset->data);
        if (p->bank == bank && p->program == program)
            return preset;
    }
    return nullptr;
}

void font_iteration_start(mirel_sfont_t *sfont)
{
    font_of(sfont)->cursor = 0;
}

mirel_preset_t *font_iteration_next(mirel_sfont_t *sfont)
{
    mirel_sf2_font_t *font = font_of(sfont);
    if (font->cursor >= font->presets.size())
        return nullptr;
    return font->presets[font->cursor++];
}

// May run on the deferred-unload timer's thread: the reference counts are read through the
// atomic lock.
int font_free(mirel_sfont_t *sfont)
{
    mirel_sf2_font_t *font = font_of(sfont);
    if (font->dynamic_samples) {
        for (mirel_preset_t *preset : font->presets)
            mirel_sf2_preset_notify(preset, MIREL_NOTIFY_PRESET_UNPINNED, -1);
    }
    for (mirel_sample_t *sample : font->samples)
        if (mirel_atomic_int_get(&sample->reference_count) != 0)
            return -1;
    destroy_font(font);
    return 0;
}

const char *preset_get_name(mirel_preset_t *preset)
{
    return mirel_sf2_preset_data(preset)->name;
}

int preset_get_banknum(mirel_preset_t *preset)
{
    return mirel_sf2_preset_data(preset)->bank;
}

int preset_get_num(mirel_preset_t *preset)
{
    return mirel_sf2_preset_data(preset)->program;
}

// The zone's own modulators plus those of its level's global zone that the zone does not
// replace, added with @p mode. The search limit is the voice's modulator count before this
// level, so that a zone's modulators only combine with modulators of the levels before it.
void add_zone_mods(mirel_voice_t *voice, const mirel_mod_t *own, const mirel_mod_t *global, int mode,
                   bool skip_zero_amount)
{
    const mirel_mod_t *list[MIREL_SF2_MAX_ZONE_MODS];
    int count = 0;
    for (const mirel_mod_t *mod = own; mod != nullptr && count < MIREL_SF2_MAX_ZONE_MODS; mod = mod->next)
        list[count++] = mod;
    const int own_count = count;
    for (const mirel_mod_t *mod = global; mod != nullptr && count < MIREL_SF2_MAX_ZONE_MODS; mod = mod->next) {
        bool replaced = false;
        for (int i = 0; i < own_count && !replaced; i++)
            replaced = mirel_mod_test_identity(list[i], mod) != 0;
        if (!replaced)
            list[count++] = mod;
    }
    const int limit = voice->mod_count;
    for (int i = 0; i < count; i++) {
        if (skip_zero_amount && list[i]->amount == 0)
            continue;
        mirel_voice_add_mod_local(voice, list[i], mode, limit);
    }
}

int preset_noteon(mirel_preset_t *preset, mirel_synth_t *synth, int chan, int key, int vel)
{
    mirel_sf2_preset_t *p = mirel_sf2_preset_data(preset);
    mirel_sf2_font_t *font = mirel_sf2_preset_font(preset);
    if (synth == nullptr || chan < 0 || chan >= synth->midi_channel_count)
        return MIREL_FAILED;
    mirel_channel_t *channel = synth->channels[chan];

    // Zones of melodic channels follow the channel's tuning: a key tuned a semitone up plays
    // the zones of the key above. Drum kits map keys to instruments and are never retuned.
    const int match_key = channel->channel_type == MIREL_CHANNEL_TYPE_DRUM
                              ? key
                              : static_cast<int>(mirel_channel_get_key_pitch(channel, key) / 100.0 + 0.5);

    const mirel_sf2_preset_zone_t *preset_global = p->global_zone;
    for (mirel_sf2_preset_zone_t *pz = p->zones; pz != nullptr; pz = pz->next) {
        if (!mirel_zone_range_test(&pz->range, match_key, vel) || pz->instrument == nullptr)
            continue;
        const mirel_sf2_inst_zone_t *inst_global = pz->instrument->global_zone;
        for (mirel_key_vel_range_t &range : pz->ranges) {
            if (!mirel_zone_range_test(&range, match_key, vel))
                continue;
            auto *iz = static_cast<mirel_sf2_inst_zone_t *>(range.inst_zone);
            mirel_sample_t *sample = iz->sample;
            // Not loaded (dynamic loading) or disabled after a failed load: nothing to play.
            if (sample->data == nullptr)
                continue;
            // The host may have replaced the SoundFont's default modulators since loading.
            sample->default_modulators = font->sfont->default_mods;
            // The loop's peak, which the voice reads when it starts, unless already measured.
            mirel_voice_optimize_sample(sample);

            mirel_voice_t *voice = mirel_synth_alloc_voice_locked(synth, sample, chan, key, vel, &range);
            if (voice == nullptr)
                return MIREL_FAILED;

            // Instrument level: absolute values, the zone's own before its global zone's.
            const float *values = font->gen_values.data();
            float value;
            for (int gen = 0; gen < MIREL_GEN_LAST; gen++) {
                if (mirel_sf2_zone_gen(iz->gens, values, gen, &value) ||
                    (inst_global != nullptr && mirel_sf2_zone_gen(inst_global->gens, values, gen, &value)))
                    mirel_voice_gen_set(voice, gen, value);
            }
            add_zone_mods(voice, iz->mods, inst_global ? inst_global->mods : nullptr, MIREL_VOICE_OVERWRITE, false);

            // Preset level: offsets on top of the instrument's values; the channel's overrides
            // replace whatever came from the file.
            for (int gen = 0; gen < MIREL_GEN_LAST; gen++) {
                if (mirel_sf2_zone_gen(pz->gens, values, gen, &value) ||
                    (preset_global != nullptr && mirel_sf2_zone_gen(preset_global->gens, values, gen, &value)))
                    mirel_voice_gen_incr(voice, gen, value);
                double override_value;
                if (mirel_channel_get_override_gen(channel, gen, &override_value))
                    mirel_voice_gen_set(voice, gen, static_cast<float>(override_value));
            }
            add_zone_mods(voice, pz->mods, preset_global ? preset_global->mods : nullptr, MIREL_VOICE_ADD, true);

            mirel_synth_start_voice_locked(synth, voice);
        }
    }
    return MIREL_OK;
}

// Closes the parsed file when loading ends, however it ends.
struct file_guard {
    mirel_sf2_file_t *sf = nullptr;
    ~file_guard() { mirel_sf2_close(sf); }
};

// Destroys the font under construction unless loading succeeded.
struct font_guard {
    mirel_sf2_font_t *font = nullptr;
    ~font_guard()
    {
        if (font != nullptr)
            destroy_font(font);
    }
};

mirel_sfont_t *load(mirel_sfloader_t *loader, const char *filename)
{
    auto *settings = static_cast<mirel_settings_t *>(mirel_sfloader_get_data(loader));
    auto *font = new (std::nothrow) mirel_sf2_font_t{};
    if (font == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    mirel_settings_getint(settings, "synth.lock-memory", &font->lock_memory);
    mirel_settings_getint(settings, "synth.dynamic-sample-loading", &font->dynamic_samples);
    mirel_sfont_t *sfont =
        new_mirel_sfont(font_get_name, font_get_preset, font_iteration_start, font_iteration_next, font_free);
    if (sfont == nullptr) {
        delete font;
        return nullptr;
    }
    mirel_sfont_set_data(sfont, font);
    font->sfont = sfont;
    font_guard fg{font};

    font->fcbs = loader->file_callbacks;
    font->filename = strdup(filename);
    if (font->filename == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    file_guard file;
    file.sf = mirel_sf2_open(filename, &font->fcbs);
    if (file.sf == nullptr)
        return nullptr;
    mirel_sf2_file_t *sf = file.sf;
    if (mirel_sf2_parse_hydra(sf) != MIREL_OK) {
        mirel_log(MIREL_LOG_ERROR, "Couldn't parse presets from soundfont file");
        return nullptr;
    }

    if (!sf->dmod.empty() && !import_mods(sf->dmod, "DMOD", &sfont->default_mods)) {
        mirel_log(MIREL_LOG_ERROR, "Unable to load the default modulators");
        return nullptr;
    }

    font->samplepos = sf->samplepos;
    font->samplesize = sf->samplesize;
    font->sample24pos = sf->sample24pos;
    font->sample24size = sf->sample24size;

    // The reader lists the headers last first; the font keeps its samples in file order.
    font->samples.reserve(sf->samples.size());
    for (mirel_sf2_sample_header_t &hdr : sf->samples) {
        hdr.sample = create_sample(font, hdr);
        if (hdr.sample != nullptr)
            font->samples.push_back(hdr.sample);
    }
    std::reverse(font->samples.begin(), font->samples.end());

    if (!font->dynamic_samples && mirel_sf2_font_load_sampledata(font, sf) != MIREL_OK) {
        mirel_log(MIREL_LOG_ERROR, "Unable to load all sample data");
        return nullptr;
    }

    // Room for every generator value the zones could keep, so that the list is never moved.
    size_t gen_records = 0;
    for (const mirel_sf2_preset_header_t &hdr : sf->presets)
        for (const mirel_sf2_zone_record_t &zone : hdr.zones)
            gen_records += zone.gens.size();
    for (const mirel_sf2_inst_header_t &hdr : sf->insts)
        for (const mirel_sf2_zone_record_t &zone : hdr.zones)
            gen_records += zone.gens.size();
    font->gen_values.reserve(gen_records);
    font->presets.reserve(sf->presets.size());
    for (const mirel_sf2_preset_header_t &hdr : sf->presets) {
        mirel_sf2_preset_t *data = import_preset(font, sf, hdr);
        if (data == nullptr)
            return nullptr;
        mirel_preset_t *preset =
            new_mirel_preset(sfont, preset_get_name, preset_get_banknum, preset_get_num, preset_noteon, preset_free);
        if (preset == nullptr) {
            destroy_preset_data(data);
            return nullptr;
        }
        mirel_preset_set_data(preset, data);
        if (font->dynamic_samples)
            preset->notify = mirel_sf2_preset_notify;
        font->presets.push_back(preset);
    }

    fg.font = nullptr;
    return sfont;
}

} // namespace

mirel_sf2_font_t *mirel_sf2_preset_font(mirel_preset_t *preset)
{
    return font_of(preset->sfont);
}

mirel_sf2_preset_t *mirel_sf2_preset_data(mirel_preset_t *preset)
{
    return static_cast<mirel_sf2_preset_t *>(preset->data);
}

mirel_sfont_t *mirel_sf2_font_load(mirel_sfloader_t *loader, const char *filename)
{
    if (loader == nullptr || filename == nullptr)
        return nullptr;
    // The containers of the loading code report exhausted memory by throwing; the guards have
    // cleaned up by the time it arrives here.
    try {
        return load(loader, filename);
    } catch (...) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
}
