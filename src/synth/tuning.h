// A tuning maps each MIDI key to a pitch in cents. Tunings are shared by reference count
// between the synthesizer's tuning table and the channels using them; the count changes under
// the process-wide atomic lock.
#pragma once

struct mirel_tuning_t {
    char *name; // owned, may be null
    int bank;
    int program;
    double pitch[128]; // cents
    int refcount;
};

// Equal temperament (100 cents per key), refcount 1. Null with "Out of memory" (fatal).
mirel_tuning_t *new_mirel_tuning(const char *name, int bank, int program);
// Copy of name, bank, program and pitches, refcount 1.
mirel_tuning_t *mirel_tuning_duplicate(const mirel_tuning_t *tuning);
void mirel_tuning_ref(mirel_tuning_t *tuning);
// Drops @p count references; returns 1 when this freed the tuning.
int mirel_tuning_unref(mirel_tuning_t *tuning, int count);
int mirel_tuning_set_name(mirel_tuning_t *tuning, const char *name);
const char *mirel_tuning_get_name(const mirel_tuning_t *tuning);
void mirel_tuning_set_all(mirel_tuning_t *tuning, const double *pitch);
// Keys above 127 are ignored.
void mirel_tuning_set_pitch(mirel_tuning_t *tuning, int key, double pitch);
// pitch[k] = 100 k + offset[k mod 12].
void mirel_tuning_set_octave(mirel_tuning_t *tuning, const double *pitch_deriv);
