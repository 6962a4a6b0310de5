/*
 * MirelSynth: MIDI event records and the Standard MIDI File test.
 *
 * A MIDI event record carries one MIDI message: a channel message (note-off 0x80, note-on 0x90,
 * key pressure 0xA0, control change 0xB0, program change 0xC0, channel pressure 0xD0, pitch
 * bend 0xE0), system exclusive (0xF0), system reset (0xFF), or one of the meta events text
 * (0x01), lyrics (0x05) and set tempo (0x51). Hosts build records here to hand them to the
 * synthesizer, the player's callback, the router or the sequencer. The record functions touch
 * only the record they are given: any thread may call them, one at a time per record.
 */
#ifndef MIRELSYNTH_MIDI_H
#define MIRELSYNTH_MIDI_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Receives MIDI events (from the file player, the router, or a host) together with the data
 * given with the handler. The result is MIREL_OK or MIREL_FAILED.
 */
typedef int (*mirel_midi_event_handler_t)(void *data, mirel_midi_event_t *event);

/**
 * Creates an event record with every field 0 (type 0, channel 0, no payload).
 * Release it with delete_mirel_midi_event(). Null (and "Out of memory") on allocation failure.
 */
MIREL_API mirel_midi_event_t *new_mirel_midi_event(void);

/**
 * Deletes an event together with every event chained after it. A payload set with a non-zero
 * dynamic flag is released with it (mirel_free); other payloads stay the caller's. Null is accepted.
 */
MIREL_API void delete_mirel_midi_event(mirel_midi_event_t *event);

/*
 * Plain accessors. They check neither the record (it must not be null) nor any range; the
 * setters store the value as given and return MIREL_OK. Type and channel keep only their low
 * 8 bits. Key, control, program and pitch share the first parameter; velocity and value share
 * the second.
 */

/** The message type: the status byte with the channel nibble cleared, or a meta type. */
MIREL_API int mirel_midi_event_get_type(const mirel_midi_event_t *evt);
/** Sets the message type (see mirel_midi_event_get_type()). Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_type(mirel_midi_event_t *evt, int type);
/** The MIDI channel, from 0. */
MIREL_API int mirel_midi_event_get_channel(const mirel_midi_event_t *evt);
/** Sets the MIDI channel, from 0. Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_channel(mirel_midi_event_t *evt, int chan);
/** The key of a note or key-pressure message, 0..127. */
MIREL_API int mirel_midi_event_get_key(const mirel_midi_event_t *evt);
/** Sets the key, 0..127. Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_key(mirel_midi_event_t *evt, int key);
/** The velocity of a note message, 0..127 (also the pressure of a key-pressure message). */
MIREL_API int mirel_midi_event_get_velocity(const mirel_midi_event_t *evt);
/** Sets the velocity, 0..127. Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_velocity(mirel_midi_event_t *evt, int vel);
/** The controller number of a control change, 0..127. */
MIREL_API int mirel_midi_event_get_control(const mirel_midi_event_t *evt);
/** Sets the controller number, 0..127. Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_control(mirel_midi_event_t *evt, int ctrl);
/** The value of a control change, 0..127. */
MIREL_API int mirel_midi_event_get_value(const mirel_midi_event_t *evt);
/** Sets the controller value, 0..127. Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_value(mirel_midi_event_t *evt, int val);
/** The program of a program change, 0..127 (also the value of a channel-pressure message). */
MIREL_API int mirel_midi_event_get_program(const mirel_midi_event_t *evt);
/** Sets the program, 0..127. Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_program(mirel_midi_event_t *evt, int val);
/** The pitch bend value, 0..16383 with the centre at 8192 (for a set-tempo event: µs per quarter note). */
MIREL_API int mirel_midi_event_get_pitch(const mirel_midi_event_t *evt);
/** Sets the pitch bend value, 0..16383. Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_pitch(mirel_midi_event_t *evt, int val);

/**
 * Makes @p evt a system exclusive event whose payload is @p size bytes at @p data, without the
 * leading 0xF0 and the final 0xF7. With @p dynamic non-zero the event takes ownership of
 * @p data (allocated with malloc) and releases it when deleted; with 0 the caller keeps it
 * and must keep it alive while the event is used. An earlier payload is not released.
 * Returns MIREL_OK.
 */
MIREL_API int mirel_midi_event_set_sysex(mirel_midi_event_t *evt, void *data, int size, int dynamic);

/** As mirel_midi_event_set_sysex(), but makes @p evt a text meta event (type 0x01). Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_text(mirel_midi_event_t *evt, void *data, int size, int dynamic);

/** As mirel_midi_event_set_sysex(), but makes @p evt a lyrics meta event (type 0x05). Returns MIREL_OK. */
MIREL_API int mirel_midi_event_set_lyrics(mirel_midi_event_t *evt, void *data, int size, int dynamic);

/**
 * Hands out the payload and its size in bytes of a text event: stores them into whichever of
 * @p data and @p size is not null. Text read from a MIDI file carries a terminating zero that
 * counts in the size. The payload stays owned by the event. MIREL_OK, or MIREL_FAILED for a
 * null event or one that is not a text event.
 */
MIREL_API int mirel_midi_event_get_text(mirel_midi_event_t *evt, void **data, int *size);

/** As mirel_midi_event_get_text(), for a lyrics event (type 0x05). */
MIREL_API int mirel_midi_event_get_lyrics(mirel_midi_event_t *evt, void **data, int *size);

/**
 * 1 when @p filename names a regular file that begins with the Standard MIDI File header id
 * "MThd", otherwise 0 (also for a null name or a file that cannot be opened). Logs nothing.
 */
MIREL_API int mirel_is_midifile(const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_MIDI_H */
