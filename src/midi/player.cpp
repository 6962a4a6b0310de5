// The MIDI file player. The callback is the whole engine: it turns the elapsed milliseconds into
// a tick position, sends every event up to that tick, and at the end of a song moves on to the
// next one. With sample timing it runs on the rendering thread before each 64-frame block, so it
// allocates nothing and reads no file while a song plays; a file is read and parsed only at the
// moment its song starts.
#include "midi/player.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

#include "midi/midi_file.h"
#include "mirelsynth/log.h"
#include "mirelsynth/synth.h"
#include "mirelsynth/voice.h"
#include "synth/synth.h"
#include "utils/settings.h"
#include "utils/sys.h"
#include "utils/threads.h"

namespace {

constexpr int default_midi_tempo = 500000;   // 120 beats per minute
constexpr float default_tick_msec = 4.0f;    // also the period of the system timer
constexpr int end_of_song_wait_msec = 2000;  // lets reverb and release tails ring out
constexpr int max_hanging_voices = 1024;
constexpr int join_poll_msec = 10;
constexpr int sounding_flag_count = 16;
constexpr int system_timer_priority = 1;     // "high priority" for new_mirel_timer

constexpr const char *reset_synth_key = "player.reset-synth";

// ---------------------------------------------------------------------------------------------
// Tempo and the tick clock

// Single precision on purpose: hosts compare the tick duration with what they computed the same way.
void update_tick_duration(mirel_player_t *player)
{
    int division = mirel_atomic_int_get(&player->division);
    if (division == 0)
        return;
    int tempo;
    float tick_msec;
    if (mirel_atomic_int_get(&player->sync_mode) == 1) {
        tempo = mirel_atomic_int_get(&player->midi_tempo);
        tick_msec = static_cast<float>(tempo) / static_cast<float>(division) / 1000.0f /
                    mirel_atomic_float_get(&player->multiplier);
    } else {
        tempo = mirel_atomic_int_get(&player->external_tempo);
        tick_msec = static_cast<float>(tempo) / static_cast<float>(division) / 1000.0f;
    }
    mirel_atomic_float_set(&player->tick_msec, tick_msec);
    // The new speed counts from where the clock stands now, so that no tick jumps.
    player->start_msec = player->cur_msec;
    player->start_ticks = mirel_atomic_int_get(&player->cur_ticks);
    mirel_log(MIREL_LOG_DEBUG, "tempo=%d, tick time=%f msec, cur time=%d msec, cur tick=%d", tempo,
              static_cast<double>(tick_msec), player->cur_msec, player->start_ticks);
}

// The tick position at @p msec, to the nearest tick. A tempo set by hand may give a tick
// duration of zero or below, or a position beyond the int range after days of playback: the
// position then stays where it is, or is held at the end of the range.
int ticks_at(const mirel_player_t *player, unsigned int msec)
{
    uint32_t elapsed = msec - static_cast<uint32_t>(player->start_msec);
    double offset = std::trunc(static_cast<double>(elapsed) /
                                   static_cast<double>(mirel_atomic_float_get(&player->tick_msec)) +
                               0.5);
    if (std::isnan(offset))
        offset = 0.0;
    double ticks = static_cast<double>(player->start_ticks) + offset;
    if (ticks >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (ticks <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(ticks);
}

// ---------------------------------------------------------------------------------------------
// Events

void silence_channels(mirel_player_t *player)
{
    mirel_midi_event_handler_t handler = player->playback_callback;
    void *handler_data = player->playback_data;
    int channels = mirel_synth_count_midi_channels(player->synth);
    for (int chan = 0; chan < sounding_flag_count && chan < channels; chan++) {
        if (!player->channel_sounding[chan])
            continue;
        if (handler != nullptr) {
            mirel_midi_event_t evt{};
            evt.type = MIREL_MIDI_CONTROL_CHANGE;
            evt.channel = static_cast<uint8_t>(chan);
            evt.param1 = 120; // all sound off
            evt.param2 = 1;
            handler(handler_data, &evt);
        }
        player->channel_sounding[chan] = 0;
    }
}

// Passes one event of a track on. During a seek, notes before the target are left out: only
// the state they leave behind (controllers, programs, bends, tempo) is wanted there.
void send_event(mirel_player_t *player, const mirel_midi_event_t *evt, bool before_seek_target)
{
    if (evt->type == MIREL_MIDI_END_OF_TRACK)
        return;
    if (before_seek_target && (evt->type == MIREL_MIDI_NOTE_ON || evt->type == MIREL_MIDI_NOTE_OFF))
        return;
    mirel_midi_event_handler_t handler = player->playback_callback;
    if (handler != nullptr) {
        // The handler gets a detached copy: whatever it does to the record, the song stays intact
        // for the next seek or pass, and it cannot walk on into the rest of the track.
        mirel_midi_event_t copy = *evt;
        copy.next = nullptr;
        handler(player->playback_data, &copy);
        if (evt->type == MIREL_MIDI_NOTE_ON && evt->param2 > 0)
            player->channel_sounding[evt->channel & 0x0F] = 1;
    }
    if (evt->type == MIREL_MIDI_SET_TEMPO) {
        mirel_atomic_int_set(&player->midi_tempo, static_cast<int>(evt->param1));
        update_tick_duration(player);
    }
}

// Sends every event of every track up to @p target. True when all tracks are exhausted.
bool play_due_events(mirel_player_t *player, int target, bool seeking)
{
    bool done = true;
    for (int i = 0; i < player->track_count; i++) {
        mirel_midi_track_t *track = player->tracks[i];
        // Seeking backwards replays the track from its start to rebuild the channel state.
        if (seeking && static_cast<int64_t>(track->ticks) >= target)
            mirel_midi_track_reset(track);
        while (track->current != nullptr) {
            const mirel_midi_event_t *evt = track->current;
            int64_t at = static_cast<int64_t>(track->ticks) + evt->dtime;
            if (at > target)
                break;
            track->ticks = static_cast<uint32_t>(at);
            send_event(player, evt, seeking && at < target);
            track->current = evt->next;
        }
        if (track->current != nullptr)
            done = false;
    }
    return done;
}

// Notes still held when the last song ends would sound for ever: release pedals and notes once.
void release_hanging_notes(mirel_player_t *player)
{
    mirel_synth_t *synth = player->synth;
    mirel_voice_t *voices[max_hanging_voices];
    voices[0] = nullptr;
    mirel_synth_get_voicelist(synth, voices, max_hanging_voices, -1);
    bool hanging = false;
    for (int i = 0; i < max_hanging_voices && voices[i] != nullptr; i++) {
        if (!mirel_voice_is_on(voices[i]))
            continue;
        mirel_log(MIREL_LOG_DEBUG, "Voice is on! channel %d, key %d", mirel_voice_get_channel(voices[i]),
                  mirel_voice_get_key(voices[i]));
        hanging = true;
    }
    if (hanging)
        mirel_log(MIREL_LOG_WARN, "End of the MIDI file reached, but not all notes have received a note off "
                                  "event! OFFing them now! Run with --verbose to spot pending voices.");
    int channels = mirel_synth_count_midi_channels(synth);
    for (int chan = 0; chan < channels; chan++) {
        mirel_synth_cc(synth, chan, 64, 0);  // sustain
        mirel_synth_cc(synth, chan, 66, 0);  // sostenuto
        mirel_synth_cc(synth, chan, 123, 0); // all notes off
    }
    player->pedals_released = true;
}

// The last song of the playlist is not over when its events are: it waits for its notes to be
// released and then for the tails to ring out. False while it should keep playing.
bool last_song_is_over(mirel_player_t *player, unsigned int msec)
{
    bool over = true;
    if (mirel_synth_get_active_voice_count(player->synth) <= 0) {
        if (player->end_msec < 0)
            player->end_msec =
                static_cast<int>(std::min<int64_t>(static_cast<int64_t>(msec) + end_of_song_wait_msec, INT_MAX));
    } else {
        if (!player->pedals_released)
            release_hanging_notes(player);
        over = false;
    }
    if (player->end_msec >= 0 && static_cast<int64_t>(msec) < player->end_msec)
        over = false;
    return over;
}

// ---------------------------------------------------------------------------------------------
// Songs and the playlist

void reset_player(mirel_player_t *player)
{
    for (int i = 0; i < player->track_count; i++) {
        delete_mirel_midi_track(player->tracks[i]);
        player->tracks[i] = nullptr;
    }
    player->track_count = 0;
    mirel_atomic_int_set(&player->total_ticks, 0);
    mirel_atomic_int_set(&player->midi_tempo, default_midi_tempo);
    mirel_atomic_float_set(&player->tick_msec, default_tick_msec);
    std::memset(player->channel_sounding, 0, sizeof player->channel_sounding);
}

// The whole file in a new buffer (released by the caller with free); null, with the message,
// when it cannot be read.
unsigned char *read_file_image(const char *filename, size_t *size)
{
    mirel_log(MIREL_LOG_DEBUG, "%s: %d: Loading midifile %s", mirel_midi_source_name, __LINE__, filename);
    // Directories and devices open fine but have no meaningful size: refuse them here.
    FILE *fp = mirel_open_regular_file(filename, nullptr);
    if (fp == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Couldn't open the MIDI file");
        return nullptr;
    }
    off_t length = -1;
    if (fseeko(fp, 0, SEEK_END) != 0 || (length = ftello(fp)) < 0 || fseeko(fp, 0, SEEK_SET) != 0) {
        mirel_log(MIREL_LOG_ERROR, "File load: Could not seek within file");
        std::fclose(fp);
        return nullptr;
    }
    auto len = static_cast<size_t>(length);
    mirel_log(MIREL_LOG_DEBUG, "File load: Allocating %lu bytes", static_cast<unsigned long>(len));
    // An empty file still gets a buffer, so that the parser can refuse it in its own words.
    auto *buffer = static_cast<unsigned char *>(std::malloc(len > 0 ? len : 1));
    if (buffer == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        std::fclose(fp);
        return nullptr;
    }
    size_t got = std::fread(buffer, 1, len, fp);
    std::fclose(fp);
    if (got != len) {
        mirel_log(MIREL_LOG_ERROR, "Only read %lu bytes; expected %lu", static_cast<unsigned long>(got),
                  static_cast<unsigned long>(len));
        std::free(buffer);
        return nullptr;
    }
    *size = len;
    return buffer;
}

bool parse_image(mirel_player_t *player, const unsigned char *image, size_t size)
{
    mirel_smf_reader_t *reader = new_mirel_smf_reader(image, size);
    if (reader == nullptr)
        return false;
    mirel_atomic_int_set(&player->division, mirel_smf_reader_get_division(reader));
    update_tick_duration(player);
    int result = mirel_smf_reader_load_tracks(reader, player->tracks, &player->track_count);
    delete_mirel_smf_reader(reader);
    return result == MIREL_OK;
}

bool load_entry(mirel_player_t *player, const mirel_playlist_entry_t *entry, unsigned int msec)
{
    bool loaded;
    if (entry->filename != nullptr) {
        size_t size = 0;
        unsigned char *image = read_file_image(entry->filename, &size);
        if (image == nullptr)
            return false;
        loaded = parse_image(player, image, size);
        std::free(image);
    } else {
        mirel_log(MIREL_LOG_DEBUG, "%s: %d: Loading midifile from memory (%p)", mirel_midi_source_name, __LINE__,
                  entry->buffer);
        loaded = parse_image(player, static_cast<const unsigned char *>(entry->buffer), entry->buffer_len);
    }
    if (!loaded)
        return false;

    player->begin_msec = static_cast<int>(msec);
    player->start_msec = static_cast<int>(msec);
    player->start_ticks = 0;
    mirel_atomic_int_set(&player->cur_ticks, 0);
    uint32_t total = 0;
    for (int i = 0; i < player->track_count; i++) {
        mirel_midi_track_reset(player->tracks[i]);
        total = std::max(total, mirel_midi_track_get_duration(player->tracks[i]));
    }
    mirel_atomic_int_set(&player->total_ticks, static_cast<int>(std::min<uint32_t>(total, INT_MAX)));
    return true;
}

// Moves to the next song that loads. False when playback ends: the playlist is empty or used
// up, or it is played endlessly and a whole pass over it found nothing loadable (retrying would
// never end, inside one callback).
bool advance(mirel_player_t *player, unsigned int msec)
{
    int failures = 0;
    for (;;) {
        if (player->playlist == nullptr)
            return false;
        if (player->current_entry != nullptr)
            player->current_entry = player->current_entry->next;
        if (player->current_entry == nullptr) {
            if (player->loop == 0)
                return false;
            if (player->loop > 0)
                player->loop--;
            player->current_entry = player->playlist;
        }
        reset_player(player);
        auto *entry = static_cast<const mirel_playlist_entry_t *>(player->current_entry->data);
        if (load_entry(player, entry, msec))
            return true;
        if (player->loop < 0 && ++failures >= mirel_slist_length(player->playlist)) {
            player->current_entry = nullptr;
            return false;
        }
    }
}

// Playback has ended: the timer is told to stop. A stop that came meanwhile keeps its status.
int end_playback(mirel_player_t *player)
{
    mirel_atomic_int_compare_and_exchange(&player->status, MIREL_PLAYER_PLAYING, MIREL_PLAYER_DONE);
    mirel_atomic_int_set(&player->timer_ended, 1);
    return 0;
}

// Called with the milliseconds of the timer: rendered audio, or time since the system timer
// started. Returns 0 to stop the timer.
int player_callback(void *data, unsigned int msec)
{
    auto *player = static_cast<mirel_player_t *>(data);

    if (mirel_atomic_int_get(&player->status) != MIREL_PLAYER_PLAYING) {
        if (mirel_atomic_int_get(&player->stopping)) {
            silence_channels(player);
            mirel_atomic_int_set(&player->stopping, 0);
        }
        return 1;
    }

    int songs_started = 0;
    if (player->current_entry == nullptr) {
        if (!advance(player, msec))
            return end_playback(player);
        songs_started++;
    }

    for (;;) {
        if (msec < static_cast<unsigned int>(player->cur_msec)) {
            // The clock wrapped around (about 49 days of system time, fewer hours of audio).
            mirel_log(MIREL_LOG_ERROR, "The maximum playback duration has been reached. Terminating player!");
            mirel_player_stop(player);
            // No callback follows to silence the channels as a stop would: do it now.
            silence_channels(player);
            mirel_atomic_int_set(&player->stopping, 0);
            mirel_atomic_int_set(&player->seek_ticks, 0);
            mirel_atomic_int_set(&player->cur_ticks, 0);
            mirel_atomic_int_set(&player->timer_ended, 1);
            return 0;
        }

        player->cur_msec = static_cast<int>(msec);
        mirel_atomic_int_set(&player->cur_ticks, ticks_at(player, msec));

        int seek = mirel_atomic_int_get(&player->seek_ticks);
        if (seek >= 0)
            silence_channels(player);
        bool song_done =
            play_due_events(player, seek >= 0 ? seek : mirel_atomic_int_get(&player->cur_ticks), seek >= 0);
        if (seek >= 0) {
            player->start_ticks = seek;
            mirel_atomic_int_set(&player->cur_ticks, seek);
            player->begin_msec = static_cast<int>(msec);
            player->start_msec = static_cast<int>(msec);
            // Only this request is done: one that came in meanwhile stays for the next call.
            mirel_atomic_int_compare_and_exchange(&player->seek_ticks, seek, -1);
        }

        bool last_song = player->current_entry == nullptr || player->current_entry->next == nullptr;
        if (song_done && last_song && player->loop == 0)
            song_done = last_song_is_over(player, msec);

        if (song_done) {
            mirel_log(MIREL_LOG_DEBUG, "%s: %d: Duration=%.3f sec", mirel_midi_source_name, __LINE__,
                      static_cast<int>(msec - static_cast<unsigned int>(player->begin_msec)) / 1000.0);
            if (mirel_atomic_int_get(&player->reset_synth_between_songs))
                mirel_synth_system_reset(player->synth);
        }

        mirel_tick_callback_t tick_callback = player->tick_callback;
        int cur_ticks = mirel_atomic_int_get(&player->cur_ticks);
        if (tick_callback != nullptr && cur_ticks != player->last_reported_ticks) {
            tick_callback(player->tick_data, cur_ticks);
            player->last_reported_ticks = cur_ticks;
        }

        if (!song_done)
            return 1;
        // An endless playlist of songs that end at once would go round for ever in here: one
        // round per callback is enough, the next callback carries on.
        if (player->loop < 0 && songs_started >= mirel_slist_length(player->playlist))
            return 1;
        if (!advance(player, msec))
            return end_playback(player);
        songs_started++;
    }
}

void on_reset_synth_changed(void *data, const char *, int value)
{
    auto *player = static_cast<mirel_player_t *>(data);
    mirel_atomic_int_set(&player->reset_synth_between_songs, value);
}

mirel_timer_t *new_system_timer(mirel_player_t *player)
{
    return new_mirel_timer(static_cast<int64_t>(mirel_atomic_float_get(&player->tick_msec)), player_callback, player,
                           1, 0, system_timer_priority);
}

// Appends a cell holding @p entry. The cell is complete before the single store that links it,
// so a callback walking the playlist meanwhile sees either the old end or the new cell.
bool append_entry(mirel_player_t *player, mirel_playlist_entry_t *entry)
{
    mirel_slist_t *cell = mirel_slist_push_front(nullptr, entry);
    if (cell == nullptr)
        return false;
    if (player->playlist == nullptr) {
        player->playlist = cell;
        return true;
    }
    mirel_slist_t *last = player->playlist;
    while (last->next != nullptr)
        last = last->next;
    last->next = cell;
    return true;
}

void free_entry(mirel_playlist_entry_t *entry)
{
    if (entry == nullptr)
        return;
    std::free(entry->filename);
    std::free(entry->buffer);
    std::free(entry);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Public interface

mirel_player_t *new_mirel_player(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return nullptr;
    auto *player = static_cast<mirel_player_t *>(std::calloc(1, sizeof(mirel_player_t)));
    if (player == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    mirel_atomic_int_set(&player->status, MIREL_PLAYER_READY);
    mirel_atomic_int_set(&player->stopping, 0);
    player->synth = synth;
    player->loop = 1;
    mirel_atomic_int_set(&player->seek_ticks, -1);
    player->last_reported_ticks = -1;
    player->end_msec = -1;
    mirel_atomic_int_set(&player->sync_mode, 1);
    mirel_atomic_int_set(&player->midi_tempo, default_midi_tempo);
    mirel_atomic_int_set(&player->external_tempo, default_midi_tempo);
    mirel_atomic_float_set(&player->multiplier, 1.0f);
    mirel_atomic_float_set(&player->tick_msec, default_tick_msec);
    mirel_atomic_int_set(&player->division, 0);
    player->playback_callback = mirel_synth_handle_midi_event;
    player->playback_data = synth;

    mirel_settings_t *settings = mirel_synth_get_settings(synth);
    player->system_timing = mirel_settings_str_equal(settings, "player.timing-source", "system") != 0;
    int reset = 1;
    mirel_settings_getint(settings, reset_synth_key, &reset);
    mirel_atomic_int_set(&player->reset_synth_between_songs, reset);

    if (player->system_timing)
        player->system_timer = new_system_timer(player);
    else
        player->render_timer = new_mirel_render_timer(synth, player_callback, player);
    if (player->system_timer == nullptr && player->render_timer == nullptr) {
        delete_mirel_player(player);
        return nullptr;
    }

    player->settings_callback_installed =
        mirel_settings_on_change_int(settings, reset_synth_key, on_reset_synth_changed, player) == MIREL_OK;
    return player;
}

void delete_mirel_player(mirel_player_t *player)
{
    if (player == nullptr)
        return;
    if (player->settings_callback_installed)
        mirel_settings_on_change_int(mirel_synth_get_settings(player->synth), reset_synth_key, nullptr, nullptr);
    mirel_player_stop(player);
    // The timers go before the tracks: a system timer's callback may be walking them right now,
    // and deleting the timer waits for it.
    delete_mirel_timer(player->system_timer);
    delete_mirel_render_timer(player->synth, player->render_timer);
    reset_player(player);
    for (mirel_slist_t *cell = player->playlist; cell != nullptr; cell = cell->next)
        free_entry(static_cast<mirel_playlist_entry_t *>(cell->data));
    mirel_slist_free(player->playlist);
    std::free(player);
}

int mirel_player_add(mirel_player_t *player, const char *midifile)
{
    if (player == nullptr || midifile == nullptr)
        return MIREL_FAILED;
    auto *entry = static_cast<mirel_playlist_entry_t *>(std::calloc(1, sizeof(mirel_playlist_entry_t)));
    size_t len = std::strlen(midifile);
    char *name = static_cast<char *>(std::malloc(len + 1));
    if (entry == nullptr || name == nullptr) {
        std::free(name);
        std::free(entry);
        return mirel_log(MIREL_LOG_FATAL, "Out of memory");
    }
    std::memcpy(name, midifile, len + 1);
    entry->filename = name;
    if (!append_entry(player, entry)) {
        free_entry(entry);
        return mirel_log(MIREL_LOG_FATAL, "Out of memory");
    }
    return MIREL_OK;
}

int mirel_player_add_mem(mirel_player_t *player, const void *buffer, size_t len)
{
    if (player == nullptr || (buffer == nullptr && len > 0))
        return MIREL_FAILED;
    auto *entry = static_cast<mirel_playlist_entry_t *>(std::calloc(1, sizeof(mirel_playlist_entry_t)));
    void *copy = std::malloc(len > 0 ? len : 1);
    if (entry == nullptr || copy == nullptr) {
        std::free(copy);
        std::free(entry);
        return mirel_log(MIREL_LOG_FATAL, "Out of memory");
    }
    if (len > 0)
        std::memcpy(copy, buffer, len);
    entry->buffer = copy;
    entry->buffer_len = len;
    if (!append_entry(player, entry)) {
        free_entry(entry);
        return mirel_log(MIREL_LOG_FATAL, "Out of memory");
    }
    return MIREL_OK;
}

int mirel_player_play(mirel_player_t *player)
{
    if (player == nullptr)
        return MIREL_FAILED;
    if (mirel_atomic_int_get(&player->status) == MIREL_PLAYER_PLAYING || player->playlist == nullptr)
        return MIREL_OK;

    if (!player->system_timing) {
        mirel_render_timer_restart(player->synth, player->render_timer);
        player->cur_msec = 0;
    } else if (mirel_atomic_int_get(&player->timer_ended)) {
        // A timer thread that ended with the playlist cannot be woken up: start a new one, or
        // the player would report playing for ever without playing a note.
        delete_mirel_timer(player->system_timer);
        player->cur_msec = 0;
        mirel_atomic_int_set(&player->timer_ended, 0);
        player->system_timer = new_system_timer(player);
        if (player->system_timer == nullptr)
            return MIREL_FAILED;
    }

    if (player->current_entry == nullptr && player->loop == 0)
        player->loop = 1;
    player->pedals_released = false;
    player->end_msec = -1;
    mirel_atomic_int_set(&player->status, MIREL_PLAYER_PLAYING);
    return MIREL_OK;
}

int mirel_player_stop(mirel_player_t *player)
{
    if (player == nullptr)
        return MIREL_FAILED;
    mirel_atomic_int_set(&player->status, MIREL_PLAYER_DONE);
    // Resuming goes through a seek to here, which also brings back the controllers.
    mirel_atomic_int_set(&player->seek_ticks, mirel_atomic_int_get(&player->cur_ticks));
    mirel_atomic_int_set(&player->stopping, 1);
    return MIREL_OK;
}

int mirel_player_join(mirel_player_t *player)
{
    if (player == nullptr)
        return MIREL_FAILED;
    // A player that was never started would be waited for in vain.
    while (mirel_atomic_int_get(&player->status) == MIREL_PLAYER_PLAYING)
        mirel_sleep_msec(join_poll_msec);
    return MIREL_OK;
}

int mirel_player_seek(mirel_player_t *player, int ticks)
{
    if (player == nullptr || ticks < 0)
        return MIREL_FAILED;
    int status = mirel_atomic_int_get(&player->status);
    // Before the first play no song is loaded, so there is no length to check against.
    if (status != MIREL_PLAYER_READY && ticks > mirel_atomic_int_get(&player->total_ticks))
        return MIREL_FAILED;
    if (status == MIREL_PLAYER_PLAYING)
        return mirel_atomic_int_compare_and_exchange(&player->seek_ticks, -1, ticks) ? MIREL_OK : MIREL_FAILED;
    mirel_atomic_int_set(&player->seek_ticks, ticks);
    return MIREL_OK;
}

int mirel_player_set_loop(mirel_player_t *player, int loop)
{
    if (player == nullptr)
        return MIREL_FAILED;
    player->loop = loop;
    return MIREL_OK;
}

int mirel_player_set_tempo(mirel_player_t *player, int tempo_type, double tempo)
{
    if (player == nullptr)
        return MIREL_FAILED;
    // The comparisons are written so that a NaN tempo fails them.
    switch (tempo_type) {
    case MIREL_PLAYER_TEMPO_INTERNAL:
        if (!(tempo >= static_cast<double>(0.001f) && tempo <= 1000.0))
            return MIREL_FAILED;
        mirel_atomic_float_set(&player->multiplier, static_cast<float>(tempo));
        mirel_atomic_int_set(&player->sync_mode, 1);
        break;
    case MIREL_PLAYER_TEMPO_EXTERNAL_BPM:
    case MIREL_PLAYER_TEMPO_EXTERNAL_MIDI:
        if (!(tempo >= 1.0 && tempo <= 60000000.0))
            return MIREL_FAILED;
        mirel_atomic_int_set(&player->external_tempo, tempo_type == MIREL_PLAYER_TEMPO_EXTERNAL_BPM
                                                          ? static_cast<int>(60000000.0 / tempo)
                                                          : static_cast<int>(tempo));
        mirel_atomic_int_set(&player->sync_mode, 0);
        break;
    default: return MIREL_FAILED;
    }
    update_tick_duration(player);
    return MIREL_OK;
}

int mirel_player_set_midi_tempo(mirel_player_t *player, int tempo)
{
    if (player == nullptr)
        return MIREL_FAILED;
    mirel_atomic_int_set(&player->midi_tempo, tempo);
    update_tick_duration(player);
    return MIREL_OK;
}

int mirel_player_set_bpm(mirel_player_t *player, int bpm)
{
    if (player == nullptr || bpm <= 0)
        return MIREL_FAILED;
    return mirel_player_set_midi_tempo(player, 60000000 / bpm);
}

int mirel_player_get_status(mirel_player_t *player)
{
    if (player == nullptr)
        return MIREL_FAILED;
    return mirel_atomic_int_get(&player->status);
}

int mirel_player_get_current_tick(mirel_player_t *player)
{
    if (player == nullptr)
        return 0;
    return mirel_atomic_int_get(&player->cur_ticks);
}

int mirel_player_get_total_ticks(mirel_player_t *player)
{
    if (player == nullptr)
        return 0;
    return mirel_atomic_int_get(&player->total_ticks);
}

int mirel_player_get_midi_tempo(mirel_player_t *player)
{
    if (player == nullptr)
        return -1;
    if (mirel_atomic_int_get(&player->sync_mode) == 0)
        return mirel_atomic_int_get(&player->external_tempo);
    float tempo =
        static_cast<float>(mirel_atomic_int_get(&player->midi_tempo)) / mirel_atomic_float_get(&player->multiplier);
    // A tempo set by hand, slowed down a thousand times, may leave the int range.
    if (!(tempo < static_cast<float>(INT_MAX)))
        return tempo > 0.0f ? INT_MAX : -1;
    if (tempo <= static_cast<float>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(tempo);
}

int mirel_player_get_bpm(mirel_player_t *player)
{
    int tempo = mirel_player_get_midi_tempo(player);
    return tempo > 0 ? 60000000 / tempo : tempo;
}

int mirel_player_get_division(mirel_player_t *player)
{
    if (player == nullptr)
        return 0;
    return mirel_atomic_int_get(&player->division);
}

int mirel_player_set_playback_callback(mirel_player_t *player, mirel_midi_event_handler_t handler,
                                       void *handler_data)
{
    if (player == nullptr)
        return MIREL_FAILED;
    player->playback_callback = handler;
    player->playback_data = handler_data;
    return MIREL_OK;
}

int mirel_player_set_tick_callback(mirel_player_t *player, mirel_tick_callback_t handler, void *handler_data)
{
    if (player == nullptr)
        return MIREL_FAILED;
    player->tick_callback = handler;
    player->tick_data = handler_data;
    return MIREL_OK;
}
