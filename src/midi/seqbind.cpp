// The synthesizer as a sequencer client: delivered events become synthesizer calls, notes with
// a duration become a note-on now and a note-off queued for later, and a render timer processes
// the sequencer before every block the synthesizer renders.
//
// The binding's state (its pending notes) is touched only from its client callback, which
// always runs under the sequencer's lock. The render timer runs on the rendering thread and
// must never wait: it tries the synthesizer's lock and then the sequencer's, and when either is
// held by a host it lets this block pass; the events due go out before the next one. Both locks
// are recursive, so the synthesizer calls made by the callback re-enter the lock the timer holds.
// Messages logged meanwhile wait in the rendering side's queue for the next host call.
//
// The binding is destroyed by its unregistering event, on whichever thread that is delivered:
// a host thread (unregistering, deleting the sequencer, sending the event), or the rendering
// thread inside the binding's own render timer, when the event was queued. In the second case
// the render timer is deleted from inside its callback, which the synthesizer allows; the
// callback keeps what it needs in locals and touches nothing of the binding afterwards.
#include <cstddef>
#include <cstdint>
#include <new>
#include <set>
#include <vector>

#include "midi/midi_event.h"
#include "midi/seq_event.h"
#include "midi/sequencer.h"
#include "mirelsynth/seqbind.h"
#include "mirelsynth/synth.h"
#include "synth/synth.h"
#include "utils/log_divert.h"
#include "utils/rt_log.h"

namespace {

// Note ids (channel × 128 + key) of the note events whose note-off is queued. Ids of the
// synthesizer's channels and keys 0..127 live in a bit set sized at registration, so playing
// notes never allocates; any other id (a key outside 0..127 on the last channel, a negative or
// too high channel) goes to a fallback set.
class pending_notes {
public:
    bool init(int midi_channels)
    {
        try {
            bits_.assign((static_cast<std::size_t>(midi_channels) * 128 + 63) / 64, 0);
        } catch (...) {
            return false;
        }
        limit_ = midi_channels * 128;
        return true;
    }

    // Adds @p id; @p was_pending tells whether it was already there. False when out of memory.
    bool insert(int id, bool *was_pending)
    {
        if (id >= 0 && id < limit_) {
            uint64_t &word = bits_[static_cast<std::size_t>(id) / 64];
            uint64_t bit = uint64_t{1} << (id % 64);
            *was_pending = (word & bit) != 0;
            word |= bit;
            return true;
        }
        try {
            *was_pending = !others_.insert(id).second;
        } catch (...) {
            return false;
        }
        return true;
    }

    void erase(int id)
    {
        if (id >= 0 && id < limit_)
            bits_[static_cast<std::size_t>(id) / 64] &= ~(uint64_t{1} << (id % 64));
        else
            others_.erase(id);
    }

private:
    std::vector<uint64_t> bits_;
    int limit_ = 0;
    std::set<int> others_;
};

} // namespace

struct mirel_seqbind_t {
    mirel_synth_t *synth;        // not owned
    mirel_sequencer_t *seq;      // not owned
    mirel_render_timer_t *timer; // owned; null with the sequencer's system timer
    uint32_t start_msec;         // the sequencer's time when the render timer started
    short client_id;             // −1 before registration and after unregistering
    pending_notes notes;
};

namespace {

int note_id(int channel, int key)
{
    // Wraps around for absurd channels rather than overflowing.
    return static_cast<int>(static_cast<uint32_t>(channel) * 128u + static_cast<uint32_t>(key));
}

void destroy(mirel_seqbind_t *bind)
{
    if (bind->client_id != -1) {
        short id = bind->client_id;
        bind->client_id = -1;
        // The sequencer has taken the client out of its list before calling it with the
        // unregistering event; then this does nothing.
        mirel_sequencer_unregister_client(bind->seq, id);
    }
    // From a host thread this waits until the timer's callback is not running (it never waits
    // itself, so that is soon); from inside the callback it does not wait.
    delete_mirel_render_timer(bind->synth, bind->timer);
    delete bind;
}

void play_note(mirel_seqbind_t *bind, mirel_event_t *evt)
{
    const int channel = evt->channel;
    const short key = evt->key;
    const int id = note_id(channel, key);

    bool was_pending = false;
    if (bind->notes.insert(id, &was_pending)) {
        // A repeated note moves the end: its older note-off must not cut the new one short.
        if (was_pending)
            mirel_sequencer_cancel_noteoff(bind->seq, bind->client_id, id);
        // The delivered event itself becomes the note-off (for an event sent at once, that is
        // the sender's record, which comes back as the queued note-off).
        const unsigned int duration = evt->duration;
        const short velocity = evt->vel;
        mirel_event_noteoff(evt, channel, key);
        mirel_event_set_id(evt, id);
        if (mirel_sequencer_send_at(bind->seq, evt, duration, 0) == MIREL_OK) {
            mirel_synth_noteon(bind->synth, channel, key, velocity);
            return;
        }
    }
    mirel_log(MIREL_LOG_ERROR, "seqbind: Unable to process MIREL_SEQ_NOTE event, something went horribly wrong");
}

void client_callback(unsigned int /*time*/, mirel_event_t *evt, mirel_sequencer_t *seq, void *data)
{
    auto *bind = static_cast<mirel_seqbind_t *>(data);
    mirel_synth_t *synth = bind->synth;
    const int channel = evt->channel;
    switch (evt->type) {
    case MIREL_SEQ_NOTE: play_note(bind, evt); break;
    case MIREL_SEQ_NOTEON: mirel_synth_noteon(synth, channel, evt->key, evt->vel); break;
    case MIREL_SEQ_NOTEOFF:
        if (evt->id != -1)
            bind->notes.erase(evt->id);
        mirel_synth_noteoff(synth, channel, evt->key);
        break;
    // All notes or sounds off end the notes but leave them pending: their queued note-offs
    // still come when due, and a note struck again meanwhile moves its end as a repeated note
    // does, instead of being cut short by the older note-off.
    case MIREL_SEQ_ALLSOUNDSOFF: mirel_synth_all_sounds_off(synth, channel); break;
    case MIREL_SEQ_ALLNOTESOFF: mirel_synth_all_notes_off(synth, channel); break;
    case MIREL_SEQ_BANKSELECT: mirel_synth_bank_select(synth, channel, evt->control); break;
    case MIREL_SEQ_PROGRAMCHANGE: mirel_synth_program_change(synth, channel, evt->value); break;
    case MIREL_SEQ_PROGRAMSELECT:
        mirel_synth_program_select(synth, channel, static_cast<int>(evt->duration), evt->control, evt->value);
        break;
    case MIREL_SEQ_PITCHBEND: mirel_synth_pitch_bend(synth, channel, evt->pitch); break;
    case MIREL_SEQ_PITCHWHEELSENS: mirel_synth_pitch_wheel_sens(synth, channel, evt->value); break;
    case MIREL_SEQ_MODULATION: mirel_synth_cc(synth, channel, 1, evt->value); break;
    case MIREL_SEQ_SUSTAIN: mirel_synth_cc(synth, channel, 64, evt->value); break;
    case MIREL_SEQ_CONTROLCHANGE: mirel_synth_cc(synth, channel, evt->control, evt->value); break;
    case MIREL_SEQ_PAN: mirel_synth_cc(synth, channel, 10, evt->value); break;
    case MIREL_SEQ_VOLUME: mirel_synth_cc(synth, channel, 7, evt->value); break;
    case MIREL_SEQ_REVERBSEND: mirel_synth_cc(synth, channel, 91, evt->value); break;
    case MIREL_SEQ_CHORUSSEND: mirel_synth_cc(synth, channel, 93, evt->value); break;
    case MIREL_SEQ_CHANNELPRESSURE: mirel_synth_channel_pressure(synth, channel, evt->value); break;
    case MIREL_SEQ_KEYPRESSURE: mirel_synth_key_pressure(synth, channel, evt->key, evt->value); break;
    case MIREL_SEQ_SYSTEMRESET: mirel_synth_system_reset(synth); break;
    case MIREL_SEQ_UNREGISTERING: destroy(bind); break;
    case MIREL_SEQ_SCALE: mirel_sequencer_set_time_scale(seq, evt->scale); break;
    default: break; // timers and events without a type
    }
}

// Messages raised while the rendering thread processes (by the synthesizer calls as much as by
// the sequencer) wait in the rendering side's queue for the next host call.
void log_later(int level, const char *message, void *)
{
    mirel_log_rt(level, "%s", message);
}

// Before each block on the rendering thread, with the milliseconds rendered since the timer
// started. The sequencer's clock goes on from where it stood then, so that a sequencer bound
// again, or to a second synthesizer, never sees its time go back.
int render_timer_callback(void *data, unsigned int msec)
{
    auto *bind = static_cast<mirel_seqbind_t *>(data);
    // Processing may destroy the binding (an unregistering event for it): nothing of it is
    // touched after the processing.
    mirel_synth_t *synth = bind->synth;
    mirel_sequencer_t *seq = bind->seq;
    const uint32_t now = bind->start_msec + msec;
    mirel_log_divert_begin(log_later, nullptr);
    if (mirel_synth_api_try_enter(synth)) {
        mirel_sequencer_try_process(seq, static_cast<int>(now));
        mirel_synth_api_exit(synth);
    }
    mirel_log_divert_end();
    return 1;
}

} // namespace

short mirel_sequencer_register_mirelsynth(mirel_sequencer_t *seq, mirel_synth_t *synth)
{
    if (seq == nullptr || synth == nullptr)
        return -1;
    auto *bind = new (std::nothrow) mirel_seqbind_t();
    if (bind == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "sequencer: Out of memory\n");
        return -1;
    }
    bind->synth = synth;
    bind->seq = seq;
    bind->client_id = -1;
    if (!bind->notes.init(mirel_synth_count_midi_channels(synth))) {
        mirel_log(MIREL_LOG_FATAL, "sequencer: Out of memory\n");
        delete bind;
        return -1;
    }
    if (!mirel_sequencer_get_use_system_timer(seq)) {
        bind->start_msec = static_cast<uint32_t>(mirel_sequencer_get_msec(seq));
        bind->timer = new_mirel_render_timer(synth, render_timer_callback, bind);
        if (bind->timer == nullptr) {
            mirel_log(MIREL_LOG_FATAL, "sequencer: Out of memory\n");
            delete bind;
            return -1;
        }
    }
    // The id is in place before any event can reach the client: delivery needs the lock.
    mirel_sequencer_lock(seq);
    short id = mirel_sequencer_register_client(seq, "mirelsynth", client_callback, bind);
    bind->client_id = id;
    mirel_sequencer_unlock(seq);
    if (id == -1) {
        delete_mirel_render_timer(synth, bind->timer);
        delete bind;
    }
    return id;
}

int mirel_sequencer_add_midi_event_to_buffer(void *data, mirel_midi_event_t *event)
{
    auto *seq = static_cast<mirel_sequencer_t *>(data);
    if (seq == nullptr || event == nullptr)
        return MIREL_FAILED;
    mirel_event_t evt;
    mirel_event_clear(&evt);
    // A message without a sequencer event leaves it without a type; it is queued all the same and
    // ignored on delivery.
    mirel_event_from_midi_event(&evt, event);
    mirel_sequencer_lock(seq);
    evt.dest = mirel_sequencer_find_client(seq, "mirelsynth");
    int result = mirel_sequencer_send_at(seq, &evt, 0, 0);
    mirel_sequencer_unlock(seq);
    return result;
}
