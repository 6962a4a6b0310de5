// Turning one thread's log messages aside. A helper thread that does work ahead of time for
// another (the MIDI file player's song loader) collects the messages that work raises; the other
// thread logs them later, at the moment it would have done the work itself, so that hosts see the
// same texts, levels and order as if nothing had been done ahead.
#pragma once

typedef void (*mirel_log_divert_cb)(int level, const char *message, void *data);

// Until mirel_log_divert_end, every mirel_log call on the calling thread formats its message as
// usual and hands it to @p fun instead of the level's sink, whether or not that level has a sink:
// the sinks are consulted when the collected messages are logged. Other threads log as before.
// Diversions do not nest.
void mirel_log_divert_begin(mirel_log_divert_cb fun, void *data);
void mirel_log_divert_end();
