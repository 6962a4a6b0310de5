// The exported sequencer event interface. Setters and getters check nothing: the interface says
// the event must be valid, and hosts fill an event per message.
#include "midi/seq_event.h"

#include <cstdlib>

#include "midi/midi_event.h"
#include "mirelsynth/log.h"

namespace {

// Returns low for values below the range and high for values above it, so clamp(200, 0, 127) gives
// 127 and clamp(-5, 0, 127) gives 0; callers always pass low below high.
int clamp(int value, int low, int high)
{
    return value < low ? low : value > high ? high : value;
}

// A controller-style value: the channel and a value limited to 0..127.
void set_clamped_value(mirel_event_t *evt, int type, int channel, int val)
{
    // Only the value is limited: type and channel are stored as given, and the key, velocity and
    // other fields keep whatever the record held. A volume of 130 is stored as 127.
    evt->type = type;
    evt->channel = channel;
    evt->value = clamp(val, 0, 127);
}

} // namespace

// The whole record is zeroed first and the four markers are written after it, since writing them
// first would have the zeroing overwrite them. An id of −1 tells the sequencer binding's note-off
// handling that no pending note is to be erased.
void mirel_event_clear(mirel_event_t *evt)
{
    *evt = mirel_event_t{};
    evt->type = -1;
    evt->source = -1;
    evt->dest = -1;
    evt->id = -1;
}

void mirel_event_set_time(mirel_event_t *evt, unsigned int time)
{
    evt->time = time;
}

unsigned int mirel_event_get_time(const mirel_event_t *evt)
{
    return evt->time;
}

void mirel_event_set_id(mirel_event_t *evt, int id)
{
    evt->id = id;
}

int mirel_event_get_id(const mirel_event_t *evt)
{
    return evt->id;
}

// The record comes from malloc, so it must be released with delete_mirel_event and not with
// delete. A failed allocation is logged and returns null.
mirel_event_t *new_mirel_event(void)
{
    auto *evt = static_cast<mirel_event_t *>(std::malloc(sizeof(mirel_event_t)));
    if (evt == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "event: Out of memory\n");
        return nullptr;
    }
    mirel_event_clear(evt);
    return evt;
}

void delete_mirel_event(mirel_event_t *evt)
{
    std::free(evt);
}

void mirel_event_set_source(mirel_event_t *evt, short src)
{
    evt->source = src;
}

void mirel_event_set_dest(mirel_event_t *evt, short dest)
{
    evt->dest = dest;
}

// A single event for a whole note: the sequencer binding turns it into a note-on now and a
// note-off queued duration ticks later.
void mirel_event_note(mirel_event_t *evt, int channel, short key, short vel, unsigned int duration)
{
    evt->type = MIREL_SEQ_NOTE;
    evt->channel = channel;
    evt->key = key;
    evt->vel = vel;
    evt->duration = duration;
}

// The channel and key are stored first, so the velocity-zero branch can return with a complete
// note-off record.
void mirel_event_noteon(mirel_event_t *evt, int channel, short key, short vel)
{
    evt->channel = channel;
    evt->key = key;
    if (vel == 0) {
        // A note-on with velocity 0 is a note-off, as on the wire.
        evt->type = MIREL_SEQ_NOTEOFF;
        return;
    }
    evt->type = MIREL_SEQ_NOTEON;
    evt->vel = vel;
}

void mirel_event_noteoff(mirel_event_t *evt, int channel, short key)
{
    evt->type = MIREL_SEQ_NOTEOFF;
    evt->channel = channel;
    evt->key = key;
}

void mirel_event_all_sounds_off(mirel_event_t *evt, int channel)
{
    evt->type = MIREL_SEQ_ALLSOUNDSOFF;
    evt->channel = channel;
}

void mirel_event_all_notes_off(mirel_event_t *evt, int channel)
{
    evt->type = MIREL_SEQ_ALLNOTESOFF;
    evt->channel = channel;
}

void mirel_event_bank_select(mirel_event_t *evt, int channel, short bank_num)
{
    evt->type = MIREL_SEQ_BANKSELECT;
    evt->channel = channel;
    evt->control = bank_num;
}

void mirel_event_program_change(mirel_event_t *evt, int channel, int val)
{
    evt->type = MIREL_SEQ_PROGRAMCHANGE;
    evt->channel = channel;
    evt->value = val;
}

// The record has no dedicated fields for these values, so the SoundFont id shares duration and the
// bank shares control; mirel_event_get_sfont_id and mirel_event_get_bank read them back from
// there.
void mirel_event_program_select(mirel_event_t *evt, int channel, unsigned int sfont_id, short bank_num,
                                int preset_num)
{
    evt->type = MIREL_SEQ_PROGRAMSELECT;
    evt->channel = channel;
    evt->duration = sfont_id;
    evt->control = bank_num;
    // Only the low 16 bits of the preset survive, read as signed, so a preset of 70000 is stored
    // as 4464.
    evt->value = static_cast<int16_t>(preset_num);
}

void mirel_event_pitch_bend(mirel_event_t *evt, int channel, int val)
{
    evt->type = MIREL_SEQ_PITCHBEND;
    evt->channel = channel;
    // Pitch bend is a 14-bit value, so 20000 becomes 16383 and −1 becomes 0.
    evt->pitch = clamp(val, 0, 16383);
}

void mirel_event_pitch_wheelsens(mirel_event_t *evt, int channel, int val)
{
    evt->type = MIREL_SEQ_PITCHWHEELSENS;
    evt->channel = channel;
    evt->value = val;
}

void mirel_event_modulation(mirel_event_t *evt, int channel, int val)
{
    set_clamped_value(evt, MIREL_SEQ_MODULATION, channel, val);
}

void mirel_event_sustain(mirel_event_t *evt, int channel, int val)
{
    set_clamped_value(evt, MIREL_SEQ_SUSTAIN, channel, val);
}

void mirel_event_control_change(mirel_event_t *evt, int channel, short control, int val)
{
    evt->type = MIREL_SEQ_CONTROLCHANGE;
    evt->channel = channel;
    evt->control = control;
    evt->value = val;
}

void mirel_event_pan(mirel_event_t *evt, int channel, int val)
{
    set_clamped_value(evt, MIREL_SEQ_PAN, channel, val);
}

void mirel_event_volume(mirel_event_t *evt, int channel, int val)
{
    set_clamped_value(evt, MIREL_SEQ_VOLUME, channel, val);
}

void mirel_event_reverb_send(mirel_event_t *evt, int channel, int val)
{
    set_clamped_value(evt, MIREL_SEQ_REVERBSEND, channel, val);
}

void mirel_event_chorus_send(mirel_event_t *evt, int channel, int val)
{
    set_clamped_value(evt, MIREL_SEQ_CHORUSSEND, channel, val);
}

void mirel_event_timer(mirel_event_t *evt, void *data)
{
    evt->type = MIREL_SEQ_TIMER;
    evt->data = data;
}

void mirel_event_channel_pressure(mirel_event_t *evt, int channel, int val)
{
    set_clamped_value(evt, MIREL_SEQ_CHANNELPRESSURE, channel, val);
}

void mirel_event_key_pressure(mirel_event_t *evt, int channel, short key, int val)
{
    set_clamped_value(evt, MIREL_SEQ_KEYPRESSURE, channel, val);
    // The key is limited to 0..127 like the pressure value, so a key of 200 is stored as 127.
    evt->key = static_cast<int16_t>(clamp(key, 0, 127));
}

void mirel_event_system_reset(mirel_event_t *evt)
{
    evt->type = MIREL_SEQ_SYSTEMRESET;
}

void mirel_event_unregistering(mirel_event_t *evt)
{
    evt->type = MIREL_SEQ_UNREGISTERING;
}

// The sequencer binding passes this value to mirel_sequencer_set_time_scale as the new ticks per
// second.
void mirel_event_scale(mirel_event_t *evt, double new_scale)
{
    evt->type = MIREL_SEQ_SCALE;
    evt->scale = new_scale;
}

int mirel_event_get_type(mirel_event_t *evt)
{
    return evt->type;
}

short mirel_event_get_source(mirel_event_t *evt)
{
    return evt->source;
}

short mirel_event_get_dest(mirel_event_t *evt)
{
    return evt->dest;
}

int mirel_event_get_channel(mirel_event_t *evt)
{
    return evt->channel;
}

short mirel_event_get_key(mirel_event_t *evt)
{
    return evt->key;
}

short mirel_event_get_velocity(mirel_event_t *evt)
{
    return evt->vel;
}

short mirel_event_get_control(mirel_event_t *evt)
{
    return evt->control;
}

int mirel_event_get_value(mirel_event_t *evt)
{
    return evt->value;
}

int mirel_event_get_program(mirel_event_t *evt)
{
    // Program change stores the program in value, so this getter and mirel_event_get_value return
    // the same field.
    return evt->value;
}

short mirel_event_get_bank(mirel_event_t *evt)
{
    return evt->control;
}

int mirel_event_get_pitch(mirel_event_t *evt)
{
    return evt->pitch;
}

unsigned int mirel_event_get_duration(mirel_event_t *evt)
{
    return evt->duration;
}

unsigned int mirel_event_get_sfont_id(mirel_event_t *evt)
{
    // Meaningful only for a program select event, which stores the SoundFont id in duration.
    return evt->duration;
}

double mirel_event_get_scale(mirel_event_t *evt)
{
    return evt->scale;
}

void *mirel_event_get_data(mirel_event_t *evt)
{
    return evt->data;
}

int mirel_event_from_midi_event(mirel_event_t *evt, const mirel_midi_event_t *event)
{
    // On failure the record is left as it was. The sequencer binding clears the record beforehand,
    // so an unconverted message is queued with type −1 and ignored on delivery.
    if (event == nullptr)
        return MIREL_FAILED;
    const int channel = event->channel;
    // The record's parameters are unsigned 32-bit; keys, velocities, controllers, programs and
    // pressures keep their low 16 bits, read as a signed number.
    const auto param1_16 = static_cast<int16_t>(event->param1);
    const auto param2_16 = static_cast<int16_t>(event->param2);
    switch (event->type) {
    case MIREL_MIDI_NOTE_OFF: mirel_event_noteoff(evt, channel, param1_16); break;
    case MIREL_MIDI_NOTE_ON:
        // A note-on with velocity 0 is treated as a note-off, just as mirel_event_noteon treats
        // it.
        if (param2_16 != 0)
            mirel_event_noteon(evt, channel, param1_16, param2_16);
        else
            mirel_event_noteoff(evt, channel, param1_16);
        break;
    case MIREL_MIDI_KEY_PRESSURE: mirel_event_key_pressure(evt, channel, param1_16, param2_16); break;
    case MIREL_MIDI_CONTROL_CHANGE: mirel_event_control_change(evt, channel, param1_16, param2_16); break;
    // Program change and channel pressure carry their single data byte in param1, so param2 is not
    // read for them.
    case MIREL_MIDI_PROGRAM_CHANGE: mirel_event_program_change(evt, channel, param1_16); break;
    case MIREL_MIDI_CHANNEL_PRESSURE: mirel_event_channel_pressure(evt, channel, param1_16); break;
    // Pitch bend takes the full param1 instead of its low 16 bits, and mirel_event_pitch_bend then
    // limits it to 0..16383.
    case MIREL_MIDI_PITCH_BEND: mirel_event_pitch_bend(evt, channel, static_cast<int>(event->param1)); break;
    case MIREL_MIDI_SYSTEM_RESET: mirel_event_system_reset(evt); break;
    // Any other message type has no sequencer event and is reported as a failure, leaving the
    // record unchanged.
    default: return MIREL_FAILED;
    }
    return MIREL_OK;
}
