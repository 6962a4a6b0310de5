// The MIDI file player. The callback is the whole engine: it turns the elapsed milliseconds into
// a tick position, sends every event up to that tick, and at the end of a song moves on to the
// next one. With sample timing it runs on the rendering thread before each 64-frame block, so it
// reads no file and, once the loader is running, allocates and frees nothing: songs are read and
// parsed ahead of their turn by mirel_player_play and the song loader (below), and the callback
// only reads a file itself when nothing was prepared for the song it moves to.
#include "midi/player.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/types.h>

#include "midi/midi_file.h"
#include "mirelsynth/log.h"
#include "mirelsynth/synth.h"
#include "mirelsynth/voice.h"
#include "synth/synth.h"
#include "utils/log_divert.h"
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
// The playlist. A host may append to it while the callback and the song loader walk it, so its
// links are stored and read under the atomic lock, and a cell is complete before it is linked.

mirel_slist_t *first_cell(const mirel_player_t *player)
{
    mirel_atomic_lock();
    mirel_slist_t *cell = player->playlist;
    mirel_atomic_unlock();
    return cell;
}

mirel_slist_t *next_cell(const mirel_slist_t *cell)
{
    mirel_atomic_lock();
    mirel_slist_t *next = cell->next;
    mirel_atomic_unlock();
    return next;
}

int playlist_length(const mirel_player_t *player)
{
    int length = 0;
    for (const mirel_slist_t *cell = first_cell(player); cell != nullptr; cell = next_cell(cell))
        length++;
    return length;
}

// The cell that advancing from @p cell (null: before the first song) moves to first, as things
// stand now; null when the playlist would end there.
mirel_slist_t *cell_after(const mirel_player_t *player, const mirel_slist_t *cell)
{
    mirel_slist_t *next = cell != nullptr ? next_cell(cell) : nullptr;
    if (next != nullptr)
        return next;
    return player->loop != 0 ? first_cell(player) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reading and parsing a song

// Called as soon as the parser has accepted a file's header, before any track is read.
typedef void (*header_accepted_cb)(void *data, int division);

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

bool parse_image(const unsigned char *image, size_t size, mirel_midi_track_t **tracks, int *track_count,
                 header_accepted_cb header_accepted, void *data)
{
    mirel_smf_reader_t *reader = new_mirel_smf_reader(image, size);
    if (reader == nullptr)
        return false;
    header_accepted(data, mirel_smf_reader_get_division(reader));
    int result = mirel_smf_reader_load_tracks(reader, tracks, track_count);
    delete_mirel_smf_reader(reader);
    return result == MIREL_OK;
}

// Reads a playlist entry and parses it into @p tracks. False when it cannot be played; the
// tracks of a file that failed half way stay in the table for the caller to delete.
bool read_entry(const mirel_playlist_entry_t *entry, mirel_midi_track_t **tracks, int *track_count,
                header_accepted_cb header_accepted, void *data)
{
    if (entry->filename == nullptr) {
        mirel_log(MIREL_LOG_DEBUG, "%s: %d: Loading midifile from memory (%p)", mirel_midi_source_name, __LINE__,
                  entry->buffer);
        return parse_image(static_cast<const unsigned char *>(entry->buffer), entry->buffer_len, tracks,
                           track_count, header_accepted, data);
    }
    size_t size = 0;
    unsigned char *image = read_file_image(entry->filename, &size);
    if (image == nullptr)
        return false;
    bool parsed = parse_image(image, size, tracks, track_count, header_accepted, data);
    std::free(image);
    return parsed;
}

// The player takes a file's division as soon as its header is accepted, so the tempo message
// comes between the header's messages and the tracks'.
void take_division(void *data, int division)
{
    auto *player = static_cast<mirel_player_t *>(data);
    mirel_atomic_int_set(&player->division, division);
    update_tick_duration(player);
}

// The length of a song: its longest track. This walks every event, which a long song makes too
// slow for the rendering thread; the loader does it for the songs it prepares.
uint32_t song_length(mirel_midi_track_t *const *tracks, int count)
{
    uint32_t length = 0;
    for (int i = 0; i < count; i++)
        length = std::max(length, mirel_midi_track_get_duration(tracks[i]));
    return length;
}

void delete_tracks(mirel_midi_track_t **tracks, int *count)
{
    for (int i = 0; i < *count; i++) {
        delete_mirel_midi_track(tracks[i]);
        tracks[i] = nullptr;
    }
    *count = 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The song loader
//
// Reading and parsing a song takes milliseconds, a long or dense one more than the time of a
// whole block, which the rendering thread does not have. So songs are prepared ahead of their
// turn: mirel_player_play prepares the first one on the host's thread, and from then on a loader
// thread keeps the song after the current one ready. At a song boundary the callback takes the
// prepared tracks if they are for the playlist cell it moves to, and logs what preparing them
// logged at the point where reading the file itself would have. For any other cell (the host
// changed the playlist or the loop count, or the loader is late) it reads the file itself, as
// it always did: what plays never depends on the loader. Entries that fail are prepared too, up
// to the next one that loads, so skipping broken files costs the callback no file access either.
//
// The callback and the loader share one slot; its state, changed through the atomic lock, says
// who owns what is in it:
//   empty    nothing prepared; whoever takes it may ask for songs
//   working  the loader owns it: it deletes what was left in it, then prepares what was asked for
//   ready    holds the songs prepared from `cell` on; whoever takes it may use them
//   held     taken by the callback (for one advance) or by mirel_player_play
// The callback never waits for the slot. While it holds it, it frees nothing: the tracks of the
// song that ended and the songs it used go back with the slot, and the loader deletes them. When
// it cannot take it (the loader is still at work), it reads the song and deletes the old tracks
// itself, as it always did.

namespace {

enum slot_state { slot_empty, slot_working, slot_ready, slot_held };

struct logged_message {
    int level;
    std::string text;
};

// A playlist entry read and parsed ahead of its turn, with the messages that produced.
struct prepared_song {
    const mirel_slist_t *cell;            // the playlist cell it was made from
    bool complete;                        // every message was kept (false after running out of memory)
    bool loaded;                          // the tracks are complete; false: the entry is skipped
    bool header_accepted;                 // the parser accepted the header: the division is the file's
    int division;                         // ticks per quarter note
    size_t messages_before_header;        // messages logged before the header was accepted
    std::vector<logged_message> messages; // in order, not logged yet
    uint32_t length;                      // ticks, when loaded
    int track_count;
    mirel_midi_track_t *tracks[mirel_midi_max_tracks]; // owned until the callback takes them
};

} // namespace

struct mirel_song_loader {
    mirel_player_t *player;
    mirel_thread_t *thread;
    mirel_semaphore_t *wake; // posted with each request, and to quit
    int quit;                // atomic
    int state;               // atomic: slot_state
    void *cell;              // atomic: the cell asked for, where the prepared songs begin

    // The slot, touched only by its owner (see state).
    std::vector<prepared_song *> songs; // in the order advancing tries them, up to the first that loaded
    size_t songs_used;                  // songs[0..songs_used) are taken or of no use any more
    int retired_count;
    mirel_midi_track_t *retired[mirel_midi_max_tracks]; // tracks of the song that ended
};

namespace {

void keep_message(int level, const char *message, void *data)
{
    auto *song = static_cast<prepared_song *>(data);
    try {
        song->messages.push_back({level, message});
    } catch (...) {
        song->complete = false;
    }
}

void note_header(void *data, int division)
{
    auto *song = static_cast<prepared_song *>(data);
    song->header_accepted = true;
    song->division = division;
    song->messages_before_header = song->messages.size();
}

// Reads and parses the entry of @p cell on this thread, keeping its messages for later.
prepared_song *prepare_song(const mirel_slist_t *cell)
{
    auto *song = new (std::nothrow) prepared_song{};
    if (song == nullptr)
        return nullptr;
    song->cell = cell;
    song->complete = true;
    mirel_log_divert_begin(keep_message, song);
    song->loaded = read_entry(static_cast<const mirel_playlist_entry_t *>(cell->data), song->tracks,
                              &song->track_count, note_header, song);
    mirel_log_divert_end();
    if (song->loaded)
        song->length = song_length(song->tracks, song->track_count);
    else
        delete_tracks(song->tracks, &song->track_count);
    return song;
}

void delete_song(prepared_song *song)
{
    delete_tracks(song->tracks, &song->track_count);
    delete song;
}

// Deletes what the slot holds: its owner calls this before preparing anything new.
void empty_slot(mirel_song_loader *loader)
{
    delete_tracks(loader->retired, &loader->retired_count);
    for (prepared_song *song : loader->songs)
        delete_song(song);
    loader->songs.clear();
    loader->songs_used = 0;
}

// Prepares the entries from @p cell on, in the order advancing would try them, up to the first
// one that loads: at most one pass over the playlist.
void prepare_songs(mirel_song_loader *loader, const mirel_slist_t *cell)
{
    for (int left = playlist_length(loader->player); left > 0 && !mirel_atomic_int_get(&loader->quit); left--) {
        prepared_song *song = prepare_song(cell);
        if (song == nullptr)
            return;
        try {
            loader->songs.push_back(song);
        } catch (...) {
            delete_song(song);
            return;
        }
        if (song->loaded)
            return;
        cell = next_cell(cell);
        if (cell == nullptr)
            cell = first_cell(loader->player);
    }
}

void loader_main(void *data)
{
    auto *loader = static_cast<mirel_song_loader *>(data);
    for (;;) {
        mirel_semaphore_wait(loader->wake);
        if (mirel_atomic_int_get(&loader->quit))
            return;
        if (mirel_atomic_int_get(&loader->state) != slot_working)
            continue;
        auto *cell = static_cast<const mirel_slist_t *>(mirel_atomic_pointer_get(&loader->cell));
        empty_slot(loader);
        if (cell != nullptr)
            prepare_songs(loader, cell);
        mirel_atomic_int_set(&loader->state, cell != nullptr ? slot_ready : slot_empty);
    }
}

// Host side. Null when the loader is disabled or cannot start; the callback then reads every
// song itself, and the player does not try again.
mirel_song_loader *start_loader(mirel_player_t *player)
{
    if (player->loader != nullptr || player->loader_disabled)
        return player->loader;
    auto *loader = new (std::nothrow) mirel_song_loader{};
    if (loader != nullptr) {
        loader->player = player;
        mirel_atomic_int_set(&loader->state, slot_empty);
        loader->wake = new_mirel_semaphore(0);
        if (loader->wake != nullptr)
            loader->thread = new_mirel_thread("song loader", loader_main, loader, 0, 0);
        if (loader->thread == nullptr) {
            delete_mirel_semaphore(loader->wake);
            delete loader;
            loader = nullptr;
        }
    }
    player->loader = loader;
    player->loader_disabled = loader == nullptr;
    return loader;
}

// Host side, when no callback can run any more. A song being parsed is finished first.
void stop_loader(mirel_player_t *player)
{
    mirel_song_loader *loader = player->loader;
    if (loader == nullptr)
        return;
    mirel_atomic_int_set(&loader->quit, 1);
    mirel_semaphore_post(loader->wake);
    mirel_thread_join(loader->thread);
    delete_mirel_thread(loader->thread);
    empty_slot(loader);
    delete_mirel_semaphore(loader->wake);
    delete loader;
    player->loader = nullptr;
}

// Takes the slot unless the loader is working in it or someone else holds it.
bool hold_slot(mirel_song_loader *loader)
{
    return mirel_atomic_int_compare_and_exchange(&loader->state, slot_ready, slot_held) ||
           mirel_atomic_int_compare_and_exchange(&loader->state, slot_empty, slot_held);
}

// Gives the held slot to the loader, which deletes what is left in it and prepares the songs
// from @p cell on (nothing for null). Never blocks: the loader is woken by a semaphore post.
void send_slot(mirel_song_loader *loader, const mirel_slist_t *cell)
{
    mirel_atomic_pointer_set(&loader->cell, const_cast<mirel_slist_t *>(cell));
    mirel_atomic_int_set(&loader->state, slot_working);
    mirel_semaphore_post(loader->wake);
}

// Host side: prepares the first song on the host's thread, so that the first callback finds
// it ready.
void prepare_first_song(mirel_player_t *player)
{
    mirel_song_loader *loader = start_loader(player);
    if (loader == nullptr)
        return;
    // The loader may still be busy with what the last playback asked of it.
    while (!hold_slot(loader))
        mirel_sleep_msec(1);
    empty_slot(loader);
    mirel_slist_t *first = first_cell(player);
    prepare_songs(loader, first);
    mirel_atomic_pointer_set(&loader->cell, first);
    mirel_atomic_int_set(&loader->state, slot_ready);
}

// Callback side, while a song plays: asks the loader for the song that comes next when the slot
// holds nothing for it, because a song has just started, or the host added to the playlist or
// changed the loop count since the loader was asked.
void keep_next_song_prepared(mirel_player_t *player)
{
    mirel_song_loader *loader = player->loader;
    if (loader == nullptr || player->current_entry == nullptr)
        return;
    mirel_slist_t *next = cell_after(player, player->current_entry);
    if (next == nullptr)
        return;
    int state = mirel_atomic_int_get(&loader->state);
    if (state == slot_ready && mirel_atomic_pointer_get(&loader->cell) == next)
        return;
    if ((state == slot_ready || state == slot_empty) &&
        mirel_atomic_int_compare_and_exchange(&loader->state, state, slot_held))
        send_slot(loader, next);
}

// The song prepared for @p cell, when the held slot has it next. A song for another cell means
// that the playlist or the loop count changed after the loader was asked: none of the rest is
// of use then.
prepared_song *take_prepared_song(mirel_song_loader *held, const mirel_slist_t *cell)
{
    if (held == nullptr || held->songs_used >= held->songs.size())
        return nullptr;
    prepared_song *song = held->songs[held->songs_used];
    if (song->cell != cell || !song->complete) {
        held->songs_used = held->songs.size();
        return nullptr;
    }
    held->songs_used++;
    return song;
}

void log_messages(const std::vector<logged_message> &messages, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        mirel_log(messages[i].level, "%s", messages[i].text.c_str());
}

// Makes a prepared song the player's, as reading it here would have: the same messages at the
// same points, the division taken when the header was accepted. False for an entry that failed.
bool install_song(mirel_player_t *player, prepared_song *song)
{
    const size_t count = song->messages.size();
    if (!song->header_accepted) {
        log_messages(song->messages, 0, count);
        return false;
    }
    log_messages(song->messages, 0, song->messages_before_header);
    take_division(player, song->division);
    log_messages(song->messages, song->messages_before_header, count);
    if (!song->loaded)
        return false;
    std::copy(song->tracks, song->tracks + song->track_count, player->tracks);
    player->track_count = song->track_count;
    song->track_count = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Songs and the playlist

// Forgets the song. Its tracks go into the held slot for the loader to delete; without one
// they are deleted here.
void reset_player(mirel_player_t *player, mirel_song_loader *held = nullptr)
{
    for (int i = 0; i < player->track_count; i++) {
        if (held != nullptr && held->retired_count < mirel_midi_max_tracks)
            held->retired[held->retired_count++] = player->tracks[i];
        else
            delete_mirel_midi_track(player->tracks[i]);
        player->tracks[i] = nullptr;
    }
    player->track_count = 0;
    mirel_atomic_int_set(&player->total_ticks, 0);
    mirel_atomic_int_set(&player->midi_tempo, default_midi_tempo);
    mirel_atomic_float_set(&player->tick_msec, default_tick_msec);
    std::memset(player->channel_sounding, 0, sizeof player->channel_sounding);
}

// Loads the current entry: from the held slot when it was prepared, else by reading it here.
bool load_entry(mirel_player_t *player, mirel_song_loader *held, unsigned int msec)
{
    uint32_t length = 0;
    prepared_song *song = take_prepared_song(held, player->current_entry);
    if (song != nullptr) {
        if (!install_song(player, song))
            return false;
        length = song->length;
    } else {
        player->songs_read_in_callback++;
        auto *entry = static_cast<const mirel_playlist_entry_t *>(player->current_entry->data);
        if (!read_entry(entry, player->tracks, &player->track_count, take_division, player))
            return false;
        length = song_length(player->tracks, player->track_count);
    }

    player->begin_msec = static_cast<int>(msec);
    player->start_msec = static_cast<int>(msec);
    player->start_ticks = 0;
    mirel_atomic_int_set(&player->cur_ticks, 0);
    for (int i = 0; i < player->track_count; i++)
        mirel_midi_track_reset(player->tracks[i]);
    mirel_atomic_int_set(&player->total_ticks, static_cast<int>(std::min<uint32_t>(length, INT_MAX)));
    return true;
}

// Moves to the next song that loads. False when playback ends: the playlist is empty or used
// up, or it is played endlessly and a whole pass over it found nothing loadable (retrying would
// never end, inside one callback).
bool advance_to_loadable(mirel_player_t *player, mirel_song_loader *held, unsigned int msec)
{
    int failures = 0;
    for (;;) {
        if (first_cell(player) == nullptr)
            return false;
        if (player->current_entry != nullptr)
            player->current_entry = next_cell(player->current_entry);
        if (player->current_entry == nullptr) {
            if (player->loop == 0)
                return false;
            if (player->loop > 0)
                player->loop--;
            player->current_entry = first_cell(player);
        }
        reset_player(player, held);
        if (load_entry(player, held, msec))
            return true;
        if (player->loop < 0 && ++failures >= playlist_length(player)) {
            player->current_entry = nullptr;
            return false;
        }
    }
}

// Advancing with the loader's slot held when it can be taken. Letting it go asks the loader for
// the song after the new one.
bool advance(mirel_player_t *player, unsigned int msec)
{
    mirel_song_loader *held = player->loader != nullptr && hold_slot(player->loader) ? player->loader : nullptr;
    bool playing = advance_to_loadable(player, held, msec);
    if (held != nullptr)
        send_slot(held, playing ? cell_after(player, player->current_entry) : nullptr);
    return playing;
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

    // A play on another thread restarts the timer before it sets the status: the time handed
    // in may be from the start before that restart, while the status already says playing.
    if (!player->system_timing)
        msec = mirel_render_timer_elapsed(player->synth, player->render_timer);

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

        bool last_song = player->current_entry == nullptr || next_cell(player->current_entry) == nullptr;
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

        // An endless playlist of songs that end at once would go round for ever in here: one
        // round per callback is enough, the next callback carries on.
        if (!song_done || (player->loop < 0 && songs_started >= playlist_length(player))) {
            keep_next_song_prepared(player);
            return 1;
        }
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
// so the callback or the loader walking the playlist meanwhile sees either the old end or the
// new cell. Only the host writes the links, so it reads them without the lock.
bool append_entry(mirel_player_t *player, mirel_playlist_entry_t *entry)
{
    mirel_slist_t *cell = mirel_slist_push_front(nullptr, entry);
    if (cell == nullptr)
        return false;
    mirel_slist_t **link = &player->playlist;
    while (*link != nullptr)
        link = &(*link)->next;
    mirel_atomic_lock();
    *link = cell;
    mirel_atomic_unlock();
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
    // and deleting the timer waits for it. The loader goes after them, as the callback wakes it,
    // and before the playlist, which it reads.
    delete_mirel_timer(player->system_timer);
    delete_mirel_render_timer(player->synth, player->render_timer);
    stop_loader(player);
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

    // A new start: the first callback loads the first song, which is read here instead.
    if (player->current_entry == nullptr)
        prepare_first_song(player);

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

// ---------------------------------------------------------------------------------------------
// For tests

void mirel_player_enable_loader(mirel_player_t *player, int enabled)
{
    player->loader_disabled = !enabled;
}

bool mirel_player_wait_for_loader(mirel_player_t *player, int timeout_msec)
{
    mirel_song_loader *loader = player->loader;
    if (loader == nullptr)
        return false;
    for (int waited = 0;; waited++) {
        int state = mirel_atomic_int_get(&loader->state);
        if (state == slot_ready)
            return true;
        if (state == slot_empty || waited >= timeout_msec)
            return false;
        mirel_sleep_msec(1);
    }
}
