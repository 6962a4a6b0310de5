/*
 * MirelSynth: the synthesizer as a sequencer client.
 *
 * mirel_sequencer_register_mirelsynth() makes a synthesizer the client "mirelsynth" of a
 * sequencer: every event delivered to it becomes the matching synthesizer call (note-on,
 * note-off, controllers, programs, pitch bend, pressure, system reset), and a note event plays
 * for its duration: its note-on now, its note-off queued for the end (a note event sent with
 * mirel_sequencer_send_now() is itself rewritten into that note-off, its type, note id and
 * time changed). The same note struck again before its end moves the end. All notes off and
 * all sounds off release the notes at once; their queued note-offs still come when due. Unless the sequencer uses the system timer, the synthesizer processes the
 * sequencer on its rendering thread before every 64-frame block, so events reach the synthesizer
 * with block accuracy; the sequencer's time then advances with the audio rendered, from where it
 * stood at the registration. If a host thread holds the synthesizer's or the sequencer's lock at
 * that moment, the rendering thread does not wait: the events due go out one block later.
 * Messages logged on the rendering thread meanwhile reach the log at the next host call.
 *
 * The client lives until it is unregistered (mirel_sequencer_unregister_client(), an
 * unregistering event, or delete_mirel_sequencer()), which may happen on any thread, also while
 * the synthesizer renders. The synthesizer and the sequencer must outlive it.
 */
#ifndef MIRELSYNTH_SEQBIND_H
#define MIRELSYNTH_SEQBIND_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Registers @p synth as the client "mirelsynth" of @p seq. Returns the client id, or −1 for a
 * null argument or when memory runs out ("sequencer: Out of memory", fatal). Any host thread.
 */
MIREL_API short mirel_sequencer_register_mirelsynth(mirel_sequencer_t *seq, mirel_synth_t *synth);

/**
 * Queues the MIDI message @p event (midi.h) for the current tick, addressed to the first client
 * named "mirelsynth" (dropped when due if there is none). @p seq is the sequencer
 * (mirel_sequencer_t *); the signature is that of mirel_midi_event_handler_t, so a file player
 * or a router can feed the sequencer directly. A message the sequencer has no event for (system
 * exclusive, text, tempo) is queued without a type and ignored on delivery. Returns the result
 * of mirel_sequencer_send_at(), MIREL_FAILED for a null argument. May wait for the sequencer's
 * lock.
 */
MIREL_API int mirel_sequencer_add_midi_event_to_buffer(void *seq, mirel_midi_event_t *event);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_SEQBIND_H */
