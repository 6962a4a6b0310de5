/*
 * Builds an in-memory SoundFont through the plug-in callback interface. Each added preset owns an
 * entry holding its definition, a sample made from the given frames and a plug-in preset whose
 * user data points back to that entry. The synthesizer reaches the fixture only through the static
 * callbacks, which recover the entry or the HostSoundFont from that data. Note-ons allocate a
 * voice on the entry's sample, apply the loop mode and the per-preset generators, start the voice
 * and record the call in public counters that tests read afterwards.
 */
#include "support/host_sfont.h"

#include <cmath>

#include "sfont/sfont.h"

namespace mirel_test {

std::vector<int16_t> sine_period(int frames, double amplitude)
{
    std::vector<int16_t> data(static_cast<size_t>(frames));
    for (int i = 0; i < frames; i++)
        data[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * i / frames)));
    return data;
}

// Heap-held through unique_ptr so its address, stored as the preset's data, stays fixed while
// presets_ grows.
struct HostSoundFont::preset_entry {
    HostPreset def;
    HostSoundFont *owner = nullptr;
    mirel_preset_t *preset = nullptr;
    mirel_sample_t *sample = nullptr;
};

HostSoundFont::HostSoundFont(std::string name) : name_(std::move(name))
{
    sfont_ = new_mirel_sfont(get_name, get_preset, nullptr, nullptr, free_sfont);
    mirel_sfont_set_data(sfont_, this);
}

HostSoundFont::~HostSoundFont()
{
    // Presets and samples are freed here rather than in preset_free, since the fixture and not the
    // synthesizer owns them.
    for (auto &p : presets_) {
        delete_mirel_preset(p->preset);
        delete_mirel_sample(p->sample);
    }
    delete_mirel_sfont(sfont_);
}

void HostSoundFont::add_preset(const HostPreset &def)
{
    auto entry = std::make_unique<preset_entry>();
    entry->def = def;
    entry->owner = this;
    entry->sample = new_mirel_sample();
    mirel_sample_set_name(entry->sample, def.name.c_str());
    mirel_sample_set_sound_data(entry->sample, entry->def.data.data(), nullptr, static_cast<int>(def.data.size()),
                                def.sample_rate, 1);
    // Loop points are positions in the data buffer, which the copy pads in front.
    if (def.looped)
        mirel_sample_set_loop(entry->sample, entry->sample->start, entry->sample->end + 1);
    mirel_sample_set_pitch(entry->sample, def.root_key, def.fine_tune);
    // Each preset is tied to sfont_, so add_preset needs the constructor to have created it first.
    entry->preset = new_mirel_preset(sfont_, preset_name, preset_bank, preset_num, preset_noteon, preset_free);
    mirel_preset_set_data(entry->preset, entry.get());
    entry->preset->notify = preset_notify;
    presets_.push_back(std::move(entry));
}

const char *HostSoundFont::get_name(mirel_sfont_t *sfont)
{
    return static_cast<HostSoundFont *>(mirel_sfont_get_data(sfont))->name_.c_str();
}

mirel_preset_t *HostSoundFont::get_preset(mirel_sfont_t *sfont, int bank, int prog)
{
    auto *self = static_cast<HostSoundFont *>(mirel_sfont_get_data(sfont));
    // Linear search; with duplicate bank and program the earliest added preset wins, and an
    // unknown pair gives nullptr.
    for (auto &p : self->presets_)
        if (p->def.bank == bank && p->def.program == prog)
            return p->preset;
    return nullptr;
}

// The test owns the SoundFont: the synthesizer's free only reports success.
int HostSoundFont::free_sfont(mirel_sfont_t *)
{
    return 0;
}

const char *HostSoundFont::preset_name(mirel_preset_t *preset)
{
    return static_cast<preset_entry *>(mirel_preset_get_data(preset))->def.name.c_str();
}

int HostSoundFont::preset_bank(mirel_preset_t *preset)
{
    return static_cast<preset_entry *>(mirel_preset_get_data(preset))->def.bank;
}

int HostSoundFont::preset_num(mirel_preset_t *preset)
{
    return static_cast<preset_entry *>(mirel_preset_get_data(preset))->def.program;
}

int HostSoundFont::preset_noteon(mirel_preset_t *preset, mirel_synth_t *synth, int chan, int key, int vel)
{
    auto *entry = static_cast<preset_entry *>(mirel_preset_get_data(preset));
    HostSoundFont *self = entry->owner;
    // Counters are updated before voice allocation, so a note-on whose voice cannot be allocated
    // is still counted.
    self->noteons++;
    self->last_chan = chan;
    self->last_key = key;
    self->last_vel = vel;
    mirel_voice_t *voice = mirel_synth_alloc_voice(synth, entry->sample, chan, key, vel);
    if (voice == nullptr)
        return MIREL_FAILED;
    // Sample mode is set before the preset's own generators, so an entry for the same generator in
    // gens is applied after it.
    if (entry->def.looped)
        mirel_voice_gen_set(voice, 54 /* sample mode */, 1.0f);
    for (const auto &g : entry->def.gens)
        mirel_voice_gen_set(voice, g.first, g.second);
    mirel_synth_start_voice(synth, voice);
    return MIREL_OK;
}

// Nothing to free: the destructor deletes the preset and its sample.
void HostSoundFont::preset_free(mirel_preset_t *)
{
}

int HostSoundFont::preset_notify(mirel_preset_t *preset, int event, int chan)
{
    auto *entry = static_cast<preset_entry *>(mirel_preset_get_data(preset));
    // Recorded in call order as (event, channel) pairs.
    entry->owner->notifications.emplace_back(event, chan);
    return 0;
}

} // namespace mirel_test
