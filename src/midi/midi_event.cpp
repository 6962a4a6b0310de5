// The exported MIDI event record interface. The accessors are deliberately unchecked: they sit on
// hot paths of hosts that build events per message, and the interface documents that the record
// must be valid.
#include "midi/midi_event.h"

#include <cstdlib>

#include "mirelsynth/log.h"

namespace {

// Stores the pointer as given, without copying, and overwrites the type. The size goes to param1
// and the dynamic flag to param2, which is all owns_payload later looks at when deciding whether
// delete frees the data.
int set_payload(mirel_midi_event_t *evt, int type, void *data, int size, int dynamic)
{
    evt->type = static_cast<uint8_t>(type);
    evt->payload = data;
    evt->param1 = static_cast<uint32_t>(size);
    evt->param2 = static_cast<uint32_t>(dynamic);
    return MIREL_OK;
}

// Fails when the record is null or holds another type: a sysex record asked for its text gives
// MIREL_FAILED. Either out-pointer may be null, so a caller can fetch only the size.
int get_payload(const mirel_midi_event_t *evt, int type, void **data, int *size)
{
    if (evt == nullptr || evt->type != type)
        return MIREL_FAILED;
    if (data != nullptr)
        *data = evt->payload;
    if (size != nullptr)
        *size = static_cast<int>(evt->param1);
    return MIREL_OK;
}

bool owns_payload(const mirel_midi_event_t *evt)
{
    // param2 means velocity or controller value for channel messages, so the type must be checked
    // first. Otherwise a note-on with velocity 100 would look like an owned payload.
    switch (evt->type) {
    case MIREL_MIDI_SYSEX:
    case MIREL_MIDI_TEXT:
    case MIREL_MIDI_LYRICS: return evt->param2 != 0 && evt->payload != nullptr;
    default: return false;
    }
}

} // namespace

mirel_midi_event_t *new_mirel_midi_event(void)
{
    // Value-initialising below zeroes every field, so a new record has a null next and payload and
    // type 0.
    auto *evt = static_cast<mirel_midi_event_t *>(std::malloc(sizeof(mirel_midi_event_t)));
    if (evt == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    *evt = mirel_midi_event_t{};
    return evt;
}

// Frees the whole chain from this record onward; passing a record in the middle of a list also
// frees every record after it. Null is a no-op.
void delete_mirel_midi_event(mirel_midi_event_t *event)
{
    // A loop rather than recursion: track lists run to hundreds of thousands of events.
    while (event != nullptr) {
        // Read before the free, since the record cannot be touched afterwards.
        mirel_midi_event_t *next = event->next;
        if (owns_payload(event))
            std::free(event->payload);
        std::free(event);
        event = next;
    }
}

int mirel_midi_event_get_type(const mirel_midi_event_t *evt)
{
    return evt->type;
}

int mirel_midi_event_set_type(mirel_midi_event_t *evt, int type)
{
    // Truncated to 8 bits: 0x190 is stored as 0x90, a note-on.
    evt->type = static_cast<uint8_t>(type);
    return MIREL_OK;
}

int mirel_midi_event_get_channel(const mirel_midi_event_t *evt)
{
    return evt->channel;
}

int mirel_midi_event_set_channel(mirel_midi_event_t *evt, int chan)
{
    evt->channel = static_cast<uint8_t>(chan);
    return MIREL_OK;
}

int mirel_midi_event_get_key(const mirel_midi_event_t *evt)
{
    // Key, controller, program and pitch all share param1, and velocity and value share param2. No
    // getter checks the type.
    return static_cast<int>(evt->param1);
}

int mirel_midi_event_set_key(mirel_midi_event_t *evt, int key)
{
    evt->param1 = static_cast<uint32_t>(key);
    return MIREL_OK;
}

int mirel_midi_event_get_velocity(const mirel_midi_event_t *evt)
{
    return static_cast<int>(evt->param2);
}

int mirel_midi_event_set_velocity(mirel_midi_event_t *evt, int vel)
{
    evt->param2 = static_cast<uint32_t>(vel);
    return MIREL_OK;
}

int mirel_midi_event_get_control(const mirel_midi_event_t *evt)
{
    return static_cast<int>(evt->param1);
}

int mirel_midi_event_set_control(mirel_midi_event_t *evt, int ctrl)
{
    evt->param1 = static_cast<uint32_t>(ctrl);
    return MIREL_OK;
}

int mirel_midi_event_get_value(const mirel_midi_event_t *evt)
{
    return static_cast<int>(evt->param2);
}

int mirel_midi_event_set_value(mirel_midi_event_t *evt, int val)
{
    evt->param2 = static_cast<uint32_t>(val);
    return MIREL_OK;
}

int mirel_midi_event_get_program(const mirel_midi_event_t *evt)
{
    return static_cast<int>(evt->param1);
}

int mirel_midi_event_set_program(mirel_midi_event_t *evt, int val)
{
    evt->param1 = static_cast<uint32_t>(val);
    return MIREL_OK;
}

int mirel_midi_event_get_pitch(const mirel_midi_event_t *evt)
{
    // The parser packs pitch bend into 14 bits: data bytes 0x00 and 0x40 become 0x2000.
    return static_cast<int>(evt->param1);
}

int mirel_midi_event_set_pitch(mirel_midi_event_t *evt, int val)
{
    evt->param1 = static_cast<uint32_t>(val);
    return MIREL_OK;
}

int mirel_midi_event_set_sysex(mirel_midi_event_t *evt, void *data, int size, int dynamic)
{
    // Also sets the type to sysex, so a later get_text on this record fails.
    return set_payload(evt, MIREL_MIDI_SYSEX, data, size, dynamic);
}

int mirel_midi_event_set_text(mirel_midi_event_t *evt, void *data, int size, int dynamic)
{
    return set_payload(evt, MIREL_MIDI_TEXT, data, size, dynamic);
}

int mirel_midi_event_set_lyrics(mirel_midi_event_t *evt, void *data, int size, int dynamic)
{
    return set_payload(evt, MIREL_MIDI_LYRICS, data, size, dynamic);
}

int mirel_midi_event_get_text(mirel_midi_event_t *evt, void **data, int *size)
{
    return get_payload(evt, MIREL_MIDI_TEXT, data, size);
}

int mirel_midi_event_get_lyrics(mirel_midi_event_t *evt, void **data, int *size)
{
    return get_payload(evt, MIREL_MIDI_LYRICS, data, size);
}
