// The key and velocity range of a SoundFont zone. A voice keeps a pointer to the range of the
// instrument zone that started it, so that legato can tell whether a new note still belongs
// to that zone; setting the ignore flag tells the SoundFont's note-on that the zone is already
// sounding for the current note (the flag is read and cleared by the range test).
#pragma once

#include <cstdint>

struct mirel_key_vel_range_t {
    int keylo;
    int keyhi;
    int vello;
    int velhi;
    uint8_t ignore;
    void *inst_zone; // the instrument zone this range belongs to, in a preset zone's range list
};

// A new zone covers every key and velocity.
inline void mirel_zone_range_init(mirel_key_vel_range_t *range)
{
    range->keylo = 0;
    range->keyhi = 128;
    range->vello = 0;
    range->velhi = 128;
    range->ignore = 0;
    range->inst_zone = nullptr;
}

inline bool mirel_zone_range_contains(const mirel_key_vel_range_t *range, int key, int vel)
{
    return range->keylo <= key && key <= range->keyhi && range->vello <= vel && vel <= range->velhi;
}

inline void mirel_zone_range_set_ignore(mirel_key_vel_range_t *range)
{
    range->ignore = 1;
}

// The note-on's test: reads and clears the ignore flag; passes when it was clear and the note
// lies in the range.
inline bool mirel_zone_range_test(mirel_key_vel_range_t *range, int key, int vel)
{
    bool ignored = range->ignore != 0;
    range->ignore = 0;
    return !ignored && mirel_zone_range_contains(range, key, vel);
}
