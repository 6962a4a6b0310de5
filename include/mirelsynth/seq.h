/*
 * MirelSynth: the sequencer.
 *
 * A sequencer delivers events (event.h) to registered clients, at once or at a later tick. Its
 * clock counts ticks at a time scale (ticks per second, 1000 at first) from the milliseconds
 * given to mirel_sequencer_process(); pending events wait in a queue ordered by tick. A client is
 * a callback with a name and an id; the synthesizer is made a client with
 * mirel_sequencer_register_mirelsynth() (seqbind.h), which also processes the sequencer on the
 * synthesizer's rendering thread before every 64-frame block.
 *
 * Threads: any host thread may call these functions while another thread processes the
 * sequencer; the sequencer serialises them with a lock of its own. Client callbacks run with
 * that lock held, on the thread that processes the sequencer (with a synthesizer client: the
 * rendering thread, where a callback must not block, allocate or do file I/O) or, for
 * mirel_sequencer_send_now(), on the sender's thread. Inside a callback every function here may
 * be called, except delete_mirel_sequencer().
 */
#ifndef MIRELSYNTH_SEQ_H
#define MIRELSYNTH_SEQ_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * A client's callback: receives @p event at the sequencer's current tick @p time (the tick of
 * the delivering mirel_sequencer_process(), which may be later than the event's own), together
 * with the sequencer and the data given at registration. The event belongs to the sequencer or
 * to the sender; it is valid only during the call.
 */
typedef void (*mirel_event_callback_t)(unsigned int time, mirel_event_t *event, mirel_sequencer_t *seq,
                                       void *data);

/**
 * Creates a sequencer. With @p use_system_timer non-zero its clock reads the process's
 * millisecond clock rather than the time given to mirel_sequencer_process() (deprecated: a
 * warning is logged), and a synthesizer client processes nothing; the host then calls
 * mirel_sequencer_process() itself. Null ("sequencer: Out of memory", fatal) on failure.
 */
MIREL_API mirel_sequencer_t *new_mirel_sequencer2(int use_system_timer);

/** Same as new_mirel_sequencer2(1). */
MIREL_API mirel_sequencer_t *new_mirel_sequencer(void);

/**
 * Unregisters every client, first registered first (each receives the unregistering event),
 * then releases the pending events and the sequencer. Nobody may use the sequencer meanwhile or
 * after. Null is accepted.
 */
MIREL_API void delete_mirel_sequencer(mirel_sequencer_t *seq);

/** 1 when the sequencer's clock is the system clock, else 0 (also for null). */
MIREL_API int mirel_sequencer_get_use_system_timer(mirel_sequencer_t *seq);

/**
 * Registers a client named @p name (copied) that receives events through @p callback (null: it
 * only sends) with @p data. Returns its id, higher than every id given before; −1 for a null
 * sequencer, when memory runs out ("sequencer: Out of memory", fatal), or when the ids are used
 * up after 32767 registrations ("sequencer: No client id left", error).
 */
MIREL_API short mirel_sequencer_register_client(mirel_sequencer_t *seq, const char *name,
                                                mirel_event_callback_t callback, void *data);

/**
 * Unregisters client @p id: its callback receives an unregistering event at the current tick,
 * then the client is gone. Events still queued for it are dropped when they come due. Nothing
 * happens for a null sequencer or an unknown id.
 */
MIREL_API void mirel_sequencer_unregister_client(mirel_sequencer_t *seq, short id);

/** The number of registered clients; 0 for null. */
MIREL_API int mirel_sequencer_count_clients(mirel_sequencer_t *seq);

/** The id of the client at position @p index (from 0) in registration order; −1 for null or no such position. */
MIREL_API short mirel_sequencer_get_client_id(mirel_sequencer_t *seq, int index);

/** The name of client @p id, owned by the sequencer until the client is unregistered; null when there is none. */
MIREL_API const char *mirel_sequencer_get_client_name(mirel_sequencer_t *seq, short id);

/** 1 when client @p id exists and receives events (has a callback), else 0. */
MIREL_API int mirel_sequencer_client_is_dest(mirel_sequencer_t *seq, short id);

/**
 * Delivers @p evt at once, on this thread, to its destination client; an unregistering event
 * unregisters that client. An unknown destination or one without callback drops the event. The
 * callback receives @p evt itself. Null arguments are ignored.
 */
MIREL_API void mirel_sequencer_send_now(mirel_sequencer_t *seq, mirel_event_t *evt);

/**
 * Queues a copy of @p evt for tick @p time (@p absolute non-zero) or for @p time ticks after the
 * current tick (@p absolute 0), and writes that tick into @p evt's time. It is delivered by the
 * first mirel_sequencer_process() whose tick has reached it. At one tick, note-offs come first,
 * then system resets, unregistering events, bank selects, program changes, the other types, and
 * note-ons and notes last. MIREL_OK, or MIREL_FAILED for a null argument or when the queue
 * cannot grow.
 */
MIREL_API int mirel_sequencer_send_at(mirel_sequencer_t *seq, mirel_event_t *evt, unsigned int time, int absolute);

/**
 * Removes the queued events from @p source to @p dest of @p type (enum mirel_seq_event_type);
 * −1 for any of the three matches every value. Null is ignored.
 */
MIREL_API void mirel_sequencer_remove_events(mirel_sequencer_t *seq, short source, short dest, int type);

/** The current tick: the time of the last processing on the sequencer's clock; 0 for null. */
MIREL_API unsigned int mirel_sequencer_get_tick(mirel_sequencer_t *seq);

/**
 * Sets the time scale in ticks per second. Ticks already reached stay where they are; later ones
 * run at the new rate. NaN ("sequencer: scale NaN") or a scale <= 0 ("sequencer: scale <= 0 :
 * …") is refused with a warning. Null is ignored.
 */
MIREL_API void mirel_sequencer_set_time_scale(mirel_sequencer_t *seq, double scale);

/** The time scale in ticks per second; 0 for null. */
MIREL_API double mirel_sequencer_get_time_scale(mirel_sequencer_t *seq);

/**
 * Sets the clock to @p msec milliseconds (ignored with the system timer) and delivers every
 * queued event whose tick has come, in order, including those that the callbacks queue for a
 * tick already reached. Not needed with a synthesizer client, which processes the sequencer
 * itself, unless the sequencer uses the system timer. Null is ignored.
 */
MIREL_API void mirel_sequencer_process(mirel_sequencer_t *seq, int msec);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_SEQ_H */
