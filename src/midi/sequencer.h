// The sequencer's operations for the synthesizer binding, beyond the exported interface.
#pragma once

#include "midi/seq_event.h"
#include "mirelsynth/seq.h"

// The sequencer's recursive lock, for a caller that must do several things as one step (the
// binding stores its client id before any event can reach it).
void mirel_sequencer_lock(mirel_sequencer_t *seq);
void mirel_sequencer_unlock(mirel_sequencer_t *seq);

// The rendering side's mirel_sequencer_process(): processes only if the lock is free or already
// this thread's, and returns false without doing anything (the clock included) otherwise.
bool mirel_sequencer_try_process(mirel_sequencer_t *seq, int msec) noexcept;

// The time given to the last processing (the clock's start time before the first one), in ms.
int mirel_sequencer_get_msec(mirel_sequencer_t *seq);

// Drops the earliest queued note-off for client @p dest with note id @p note_id (the first found
// among equal ticks) by taking away its destination. Nothing happens when there is none.
void mirel_sequencer_cancel_noteoff(mirel_sequencer_t *seq, short dest, int note_id);

// The id of the first client, in registration order, named @p name; −1 when there is none.
short mirel_sequencer_find_client(mirel_sequencer_t *seq, const char *name);
