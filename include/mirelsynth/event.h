/*
 * MirelSynth: sequencer events.
 *
 * A sequencer event is a time-stamped message from one sequencer client to another (see seq.h).
 * A host creates an event, fills it with one of the type functions below, names its
 * destination client, and hands it to the sequencer to be delivered now or at a later tick. The
 * sequencer stores copies, so the host keeps its record and may reuse it.
 *
 * A type function writes the type and the fields it names, and leaves every other field as it
 * was. The functions here touch only the event they are given: any thread may call them, one at
 * a time per event. They check nothing: the event must not be null.
 */
#ifndef MIRELSYNTH_EVENT_H
#define MIRELSYNTH_EVENT_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Event types, as returned by mirel_event_get_type(); −1 is an event without a type. */
enum mirel_seq_event_type {
    MIREL_SEQ_NOTE = 0,             /**< note with a duration: a note-on now, a note-off later */
    MIREL_SEQ_NOTEON = 1,           /**< note-on */
    MIREL_SEQ_NOTEOFF = 2,          /**< note-off */
    MIREL_SEQ_ALLSOUNDSOFF = 3,     /**< all sounds off (voices stop at once) */
    MIREL_SEQ_ALLNOTESOFF = 4,      /**< all notes off (voices are released) */
    MIREL_SEQ_BANKSELECT = 5,       /**< bank select */
    MIREL_SEQ_PROGRAMCHANGE = 6,    /**< program change */
    MIREL_SEQ_PROGRAMSELECT = 7,    /**< SoundFont, bank and program in one */
    MIREL_SEQ_PITCHBEND = 8,        /**< pitch bend */
    MIREL_SEQ_PITCHWHEELSENS = 9,   /**< pitch wheel sensitivity */
    MIREL_SEQ_MODULATION = 10,      /**< modulation wheel (controller 1) */
    MIREL_SEQ_SUSTAIN = 11,         /**< sustain pedal (controller 64) */
    MIREL_SEQ_CONTROLCHANGE = 12,   /**< any controller */
    MIREL_SEQ_PAN = 13,             /**< pan (controller 10) */
    MIREL_SEQ_VOLUME = 14,          /**< volume (controller 7) */
    MIREL_SEQ_REVERBSEND = 15,      /**< reverb send (controller 91) */
    MIREL_SEQ_CHORUSSEND = 16,      /**< chorus send (controller 93) */
    MIREL_SEQ_TIMER = 17,           /**< a timer carrying application data */
    MIREL_SEQ_CHANNELPRESSURE = 18, /**< channel pressure */
    MIREL_SEQ_KEYPRESSURE = 19,     /**< key pressure */
    MIREL_SEQ_SYSTEMRESET = 20,     /**< system reset */
    MIREL_SEQ_UNREGISTERING = 21,   /**< the destination client is (being) unregistered */
    MIREL_SEQ_SCALE = 22            /**< a new time scale for the sequencer */
};

/**
 * Creates an event without a type, source, destination or note (−1 each) and every other field
 * 0. Release it with delete_mirel_event(). Null ("event: Out of memory", fatal) on failure.
 */
MIREL_API mirel_event_t *new_mirel_event(void);

/** Releases an event; the data of a timer event stays the caller's. Null is accepted. */
MIREL_API void delete_mirel_event(mirel_event_t *evt);

/** Sets the sending client's id (−1: none). */
MIREL_API void mirel_event_set_source(mirel_event_t *evt, short src);

/** Sets the receiving client's id (−1: none; the event is then dropped when delivered). */
MIREL_API void mirel_event_set_dest(mirel_event_t *evt, short dest);

/**
 * A note of @p duration ticks: the synthesizer client starts it on delivery and ends it
 * @p duration ticks later. A second note on the same channel and key before the first has ended
 * moves the end to the second note's end. Key and velocity 0..127.
 */
MIREL_API void mirel_event_note(mirel_event_t *evt, int channel, short key, short vel, unsigned int duration);

/** A note-on, key and velocity 0..127. Velocity 0 makes it a note-off and leaves the velocity field as it was. */
MIREL_API void mirel_event_noteon(mirel_event_t *evt, int channel, short key, short vel);

/** A note-off, key 0..127. */
MIREL_API void mirel_event_noteoff(mirel_event_t *evt, int channel, short key);

/** All sounds off on @p channel (−1: every channel): voices stop at once. */
MIREL_API void mirel_event_all_sounds_off(mirel_event_t *evt, int channel);

/** All notes off on @p channel (−1: every channel): voices are released. */
MIREL_API void mirel_event_all_notes_off(mirel_event_t *evt, int channel);

/** Bank select; the bank number is stored as given. */
MIREL_API void mirel_event_bank_select(mirel_event_t *evt, int channel, short bank_num);

/** Program change, program 0..127; stored as given. */
MIREL_API void mirel_event_program_change(mirel_event_t *evt, int channel, int val);

/**
 * Selects SoundFont @p sfont_id, bank and preset in one. The preset number is stored as a
 * signed 16-bit number (40000 becomes −25536).
 */
MIREL_API void mirel_event_program_select(mirel_event_t *evt, int channel, unsigned int sfont_id, short bank_num,
                                          int preset_num);

/** Pitch bend, clamped to 0..16383 (centre 8192). */
MIREL_API void mirel_event_pitch_bend(mirel_event_t *evt, int channel, int val);

/** Pitch wheel sensitivity in semitones; stored as given. */
MIREL_API void mirel_event_pitch_wheelsens(mirel_event_t *evt, int channel, int val);

/** Modulation wheel, clamped to 0..127. */
MIREL_API void mirel_event_modulation(mirel_event_t *evt, int channel, int val);

/** Sustain pedal, clamped to 0..127 (64 and above: pressed). */
MIREL_API void mirel_event_sustain(mirel_event_t *evt, int channel, int val);

/** Control change: controller @p control set to @p val, both stored as given. */
MIREL_API void mirel_event_control_change(mirel_event_t *evt, int channel, short control, int val);

/** Pan, clamped to 0..127 (64: centre). */
MIREL_API void mirel_event_pan(mirel_event_t *evt, int channel, int val);

/** Volume, clamped to 0..127. */
MIREL_API void mirel_event_volume(mirel_event_t *evt, int channel, int val);

/** Reverb send, clamped to 0..127. */
MIREL_API void mirel_event_reverb_send(mirel_event_t *evt, int channel, int val);

/** Chorus send, clamped to 0..127. */
MIREL_API void mirel_event_chorus_send(mirel_event_t *evt, int channel, int val);

/** A timer event carrying @p data, which stays the caller's; the synthesizer client ignores it. */
MIREL_API void mirel_event_timer(mirel_event_t *evt, void *data);

/** Channel pressure, clamped to 0..127. */
MIREL_API void mirel_event_channel_pressure(mirel_event_t *evt, int channel, int val);

/** Key pressure: key and value each clamped to 0..127. */
MIREL_API void mirel_event_key_pressure(mirel_event_t *evt, int channel, short key, int val);

/** System reset. */
MIREL_API void mirel_event_system_reset(mirel_event_t *evt);

/** Unregistering: delivered to a client, it unregisters that client. */
MIREL_API void mirel_event_unregistering(mirel_event_t *evt);

/** A new time scale for the sequencer, in ticks per second (> 0). */
MIREL_API void mirel_event_scale(mirel_event_t *evt, double new_scale);

/** The type (enum mirel_seq_event_type), or −1. */
MIREL_API int mirel_event_get_type(mirel_event_t *evt);
/** The sending client's id, or −1. */
MIREL_API short mirel_event_get_source(mirel_event_t *evt);
/** The receiving client's id, or −1. */
MIREL_API short mirel_event_get_dest(mirel_event_t *evt);
/** The MIDI channel. */
MIREL_API int mirel_event_get_channel(mirel_event_t *evt);
/** The key of a note or key-pressure event. */
MIREL_API short mirel_event_get_key(mirel_event_t *evt);
/** The velocity of a note or note-on event. */
MIREL_API short mirel_event_get_velocity(mirel_event_t *evt);
/** The controller number of a control change. */
MIREL_API short mirel_event_get_control(mirel_event_t *evt);
/** The value: controller value, pressure, wheel sensitivity, program or preset number. */
MIREL_API int mirel_event_get_value(mirel_event_t *evt);
/** The program of a program change or program select (the value field). */
MIREL_API int mirel_event_get_program(mirel_event_t *evt);
/** The bank of a bank select or program select (the controller field). */
MIREL_API short mirel_event_get_bank(mirel_event_t *evt);
/** The pitch bend value, 0..16383. */
MIREL_API int mirel_event_get_pitch(mirel_event_t *evt);
/** The duration of a note, in ticks. */
MIREL_API unsigned int mirel_event_get_duration(mirel_event_t *evt);
/** The SoundFont id of a program select (the duration field). */
MIREL_API unsigned int mirel_event_get_sfont_id(mirel_event_t *evt);
/** The time scale of a scale event, in ticks per second. */
MIREL_API double mirel_event_get_scale(mirel_event_t *evt);
/** The data of a timer event. */
MIREL_API void *mirel_event_get_data(mirel_event_t *evt);

/**
 * Fills @p evt from the MIDI message @p event (midi.h): note-off, note-on (velocity 0: note-off),
 * key pressure, control change, program change, channel pressure, pitch bend or system reset,
 * on the message's channel. Time, source and destination are left as they are. MIREL_OK, or
 * MIREL_FAILED with @p evt unchanged for a null @p event or another type (system exclusive,
 * text, tempo).
 */
MIREL_API int mirel_event_from_midi_event(mirel_event_t *evt, const mirel_midi_event_t *event);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_EVENT_H */
