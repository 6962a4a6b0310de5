// The reference songs: a SoundFont built in code and short scripts of MIDI messages at fixed
// frames, rendered through the public interface. Shared by the reference test and by anyone
// who needs to write the reference renders again (see reference_render_test.cpp).
#pragma once

#include <string>
#include <vector>

namespace mirel_test
{

constexpr int reference_sample_rate = 22050;
constexpr int reference_frames = 33075; // 1.5 s

enum class ref_event { note_on, note_off, control, bend, program, bank, interpolation };

struct RefMessage {
    int frame;
    ref_event kind;
    int chan;
    int a; // key, controller, bend value, program, bank or interpolation method
    int b; // velocity or controller value
};

struct ReferenceSong {
    const char *name;
    bool effects; // reverb and chorus on
    std::vector<RefMessage> messages;
};

// The SoundFont every song plays: see reference_songs.cpp for its presets.
std::vector<uint8_t> reference_soundfont();
std::vector<ReferenceSong> reference_songs();
// reference_frames stereo frames, interleaved, rendered with the SoundFont at @p sf2_path.
std::vector<float> render_reference_song(const std::string &sf2_path, const ReferenceSong &song);
// The first reference_frames stereo frames of the MIDI file @p midi_path played by the player
// with the SoundFont at @p sf2_path, interleaved; empty when either cannot be loaded.
std::vector<float> render_reference_file(const std::string &sf2_path, const std::string &midi_path);

} // namespace mirel_test
