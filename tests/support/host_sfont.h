// A SoundFont made by the host through the plug-in interface, as an application would: each
// preset plays one generated sample, with optional generator values set on every voice it
// starts. Used wherever a test needs a synthesizer that makes sound without a file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirelsynth.h"

namespace mirel_test {

// One period of a sine (amplitude in 16-bit units), looped over the whole sample.
std::vector<int16_t> sine_period(int frames, double amplitude = 16000.0);

struct HostPreset {
    std::string name;
    int bank = 0;
    int program = 0;
    std::vector<int16_t> data; // the sample frames
    unsigned int sample_rate = 44100;
    int root_key = 69;
    int fine_tune = 0;
    bool looped = true;
    // Generator values set on every voice (generator number → value).
    std::map<int, float> gens;
};

class HostSoundFont {
public:
    explicit HostSoundFont(std::string name = "host.sf2");
    ~HostSoundFont();
    HostSoundFont(const HostSoundFont &) = delete;
    HostSoundFont &operator=(const HostSoundFont &) = delete;

    // Adds a preset; call before handing the SoundFont to a synthesizer.
    void add_preset(const HostPreset &preset);

    mirel_sfont_t *sfont() const { return sfont_; }

    // How many note-ons the presets received, and the last one's (chan, key, vel).
    int noteons = 0;
    int last_chan = -1, last_key = -1, last_vel = -1;
    // Notify calls received: (event, channel).
    std::vector<std::pair<int, int>> notifications;

private:
    struct preset_entry;
    static const char *get_name(mirel_sfont_t *sfont);
    static mirel_preset_t *get_preset(mirel_sfont_t *sfont, int bank, int prog);
    static int free_sfont(mirel_sfont_t *sfont);
    static const char *preset_name(mirel_preset_t *preset);
    static int preset_bank(mirel_preset_t *preset);
    static int preset_num(mirel_preset_t *preset);
    static int preset_noteon(mirel_preset_t *preset, mirel_synth_t *synth, int chan, int key, int vel);
    static void preset_free(mirel_preset_t *preset);
    static int preset_notify(mirel_preset_t *preset, int event, int chan);

    std::string name_;
    mirel_sfont_t *sfont_ = nullptr;
    std::vector<std::unique_ptr<preset_entry>> presets_;
};

} // namespace mirel_test
