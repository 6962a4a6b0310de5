// Track lists of a loaded MIDI file.
#include "midi/midi_track.h"

#include <cstdlib>
#include <cstring>

#include "mirelsynth/log.h"

mirel_midi_track_t *new_mirel_midi_track(int number)
{
    auto *track = static_cast<mirel_midi_track_t *>(std::malloc(sizeof(mirel_midi_track_t)));
    if (track == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    *track = mirel_midi_track_t{};
    track->number = static_cast<uint32_t>(number);
    return track;
}

void delete_mirel_midi_track(mirel_midi_track_t *track)
{
    if (track == nullptr)
        return;
    std::free(track->name);
    delete_mirel_midi_event(track->first);
    std::free(track);
}

int mirel_midi_track_set_name(mirel_midi_track_t *track, const char *text, int len)
{
    // The old name is released and cleared first, so a failed allocation leaves the track nameless
    // rather than pointing at freed memory.
    std::free(track->name);
    track->name = nullptr;
    // A negative length gives an empty name.
    if (len < 0)
        len = 0;
    auto *name = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (name == nullptr)
        return mirel_log(MIREL_LOG_ERROR, "Out of memory");
    if (len > 0)
        std::memcpy(name, text, static_cast<size_t>(len));
    name[len] = '\0';
    track->name = name;
    return MIREL_OK;
}

int mirel_midi_track_add_event(mirel_midi_track_t *track, mirel_midi_event_t *event)
{
    event->next = nullptr;
    // In an empty track the first event is also the cursor, so the track plays from its start
    // without a reset.
    if (track->first == nullptr) {
        track->first = event;
        track->current = event;
        track->last = event;
    } else {
        track->last->next = event;
        track->last = event;
    }
    return MIREL_OK;
}

void mirel_midi_track_reset(mirel_midi_track_t *track)
{
    track->current = track->first;
    track->ticks = 0;
}

uint32_t mirel_midi_track_get_duration(const mirel_midi_track_t *track)
{
    // The sum is kept in 64 bits before saturating: deltas of 3,000,000,000 and 2,000,000,000
    // total 5,000,000,000 and return UINT32_MAX.
    uint64_t ticks = 0;
    for (const mirel_midi_event_t *evt = track->first; evt != nullptr; evt = evt->next)
        ticks += evt->dtime;
    return ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks);
}
