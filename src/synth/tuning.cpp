/*
 * Creates, copies, names and edits reference-counted tunings, each holding a pitch in cents for
 * each of the 128 MIDI keys. A new tuning starts in equal temperament with one reference. When
 * unref reports that the last reference is gone, it has already freed the name and the struct
 * together.
 */
#include "synth/tuning.h"

#include <cstdlib>
#include <cstring>

#include "mirelsynth/log.h"
#include "utils/threads.h"

mirel_tuning_t *new_mirel_tuning(const char *name, int bank, int program)
{
    // calloc leaves name null, which set_name relies on when it frees the previous name.
    auto *tuning = static_cast<mirel_tuning_t *>(std::calloc(1, sizeof(mirel_tuning_t)));
    if (tuning == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return nullptr;
    }
    // The name is still null here, so freeing the struct alone releases everything.
    if (mirel_tuning_set_name(tuning, name) != 0) {
        std::free(tuning);
        return nullptr;
    }
    tuning->bank = bank;
    tuning->program = program;
    for (int k = 0; k < 128; k++)
        tuning->pitch[k] = 100.0 * k;
    tuning->refcount = 1;
    return tuning;
}

mirel_tuning_t *mirel_tuning_duplicate(const mirel_tuning_t *tuning)
{
    // The copy starts with its own count of 1; the source's reference count is not carried over.
    mirel_tuning_t *copy = new_mirel_tuning(tuning->name, tuning->bank, tuning->program);
    if (copy)
        std::memcpy(copy->pitch, tuning->pitch, sizeof copy->pitch);
    return copy;
}

void mirel_tuning_ref(mirel_tuning_t *tuning)
{
    mirel_atomic_int_inc(&tuning->refcount);
}

int mirel_tuning_unref(mirel_tuning_t *tuning, int count)
{
    if (mirel_atomic_int_add(&tuning->refcount, -count) - count != 0)
        return 0;
    std::free(tuning->name);
    std::free(tuning);
    return 1;
}

int mirel_tuning_set_name(mirel_tuning_t *tuning, const char *name)
{
    char *copy = nullptr;
    if (name) {
        copy = static_cast<char *>(std::malloc(std::strlen(name) + 1));
        if (copy == nullptr) {
            mirel_log(MIREL_LOG_FATAL, "Out of memory");
            return -1;
        }
        std::strcpy(copy, name);
    }
    // The old name is freed only after the new copy exists, so a failed allocation keeps it; a
    // null name clears it.
    std::free(tuning->name);
    tuning->name = copy;
    return 0;
}

const char *mirel_tuning_get_name(const mirel_tuning_t *tuning)
{
    return tuning->name;
}

void mirel_tuning_set_all(mirel_tuning_t *tuning, const double *pitch)
{
    std::memcpy(tuning->pitch, pitch, sizeof tuning->pitch);
}

void mirel_tuning_set_pitch(mirel_tuning_t *tuning, int key, double pitch)
{
    if (key >= 0 && key < 128)
        tuning->pitch[key] = pitch;
}

void mirel_tuning_set_octave(mirel_tuning_t *tuning, const double *pitch_deriv)
{
    // Only the first 12 offsets are read: key 61 gets 6100 plus offset 1.
    for (int k = 0; k < 128; k++)
        tuning->pitch[k] = 100.0 * k + pitch_deriv[k % 12];
}
