// The process-wide sample data cache: one list of entries, each holding the frames of one range
// of one file's sample data together with its number of users. Control side.
#include "sfont/sample_cache.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mirelsynth/log.h"
#include "mirelsynth/types.h"
#include "sfont/sf2_reader.h"
#include "utils/sys.h"
#include "utils/threads.h"

namespace
{

struct cache_entry {
    cache_entry *next;

    // The key.
    char *filename; // owned copy
    int mtime;      // seconds; 0 when it could not be read
    int64_t samplepos;
    uint32_t samplesize;
    int64_t sample24pos;
    uint32_t sample24size;
    unsigned int first_frame;
    unsigned int last_frame;
    int sample_type;

    int frame_count;
    int16_t *data16; // owned
    uint8_t *data24; // owned; null without 24-bit data
    // Set when data16 and data24 are mapped from the file rather than allocated and read.
    mirel_sf2_mapping_t mapping;
    int use_count;   // changed under the cache lock
    int locked;      // both buffers are locked into RAM; atomic lock only
};

// Ranges of at least this many frames are mapped from the file rather than read.
constexpr unsigned int map_min_frames = 32768;

// Created by its first lock (the mutex type allows that), so the cache needs no set-up call.
mirel_mutex_t cache_mutex = nullptr;
cache_entry *cache_list = nullptr;

bool same_key(const cache_entry *e, const char *filename, int mtime, const mirel_sf2_file_t *sf,
              unsigned int first_frame, unsigned int last_frame, int sample_type)
{
    return std::strcmp(e->filename, filename) == 0 && e->mtime == mtime && e->samplepos == sf->samplepos &&
           e->samplesize == sf->samplesize && e->sample24pos == sf->sample24pos &&
           e->sample24size == sf->sample24size && e->first_frame == first_frame && e->last_frame == last_frame &&
           e->sample_type == sample_type;
}

void free_entry(cache_entry *e)
{
    std::free(e->filename);
    if (e->mapping.base16 != nullptr) {
        mirel_sf2_unmap_frames(&e->mapping);
    } else {
        std::free(e->data16);
        std::free(e->data24);
    }
    std::free(e);
}

// mlock and munlock through the system call itself: sanitizer builds replace the C library's
// functions by no-ops, and the cache should behave there as it does in production.
bool lock_pages(const void *addr, size_t len)
{
    return syscall(SYS_mlock, addr, len) == 0;
}

void unlock_pages(const void *addr, size_t len)
{
    syscall(SYS_munlock, addr, len);
}

// Pins the entry's buffers to RAM. A refused 16-bit lock is silent (processes without the
// privilege are common, and a later acquire tries again); a refused 24-bit lock undoes the
// 16-bit one and says that the data may be swapped out.
void lock_entry(cache_entry *e)
{
    if (mirel_atomic_int_get(&e->locked))
        return;
    const size_t bytes16 = static_cast<size_t>(e->frame_count) * sizeof(int16_t);
    if (!lock_pages(e->data16, bytes16))
        return;
    if (e->data24 != nullptr && !lock_pages(e->data24, static_cast<size_t>(e->frame_count))) {
        unlock_pages(e->data16, bytes16);
        mirel_log(MIREL_LOG_WARN, "Failed to pin the sample data to RAM; swapping is possible.");
        return;
    }
    mirel_atomic_int_set(&e->locked, 1);
}

void unlock_entry(cache_entry *e)
{
    if (!mirel_atomic_int_get(&e->locked))
        return;
    unlock_pages(e->data16, static_cast<size_t>(e->frame_count) * sizeof(int16_t));
    if (e->data24 != nullptr)
        unlock_pages(e->data24, static_cast<size_t>(e->frame_count));
    mirel_atomic_int_set(&e->locked, 0);
}

cache_entry *find_by_data(const int16_t *data16)
{
    for (cache_entry *e = cache_list; e != nullptr; e = e->next)
        if (e->data16 == data16)
            return e;
    return nullptr;
}

} // namespace

int mirel_samplecache_acquire(mirel_sf2_file_t *sf, unsigned int first_frame, unsigned int last_frame, int sample_type,
                              int lock_memory, int16_t **data16, uint8_t **data24)
{
    *data16 = nullptr;
    *data24 = nullptr;

    mirel_mutex_lock(cache_mutex);
    int mtime = 0;
    mirel_path_mtime(sf->filename, &mtime);
    cache_entry *entry = nullptr;
    for (cache_entry *e = cache_list; e != nullptr; e = e->next) {
        if (same_key(e, sf->filename, mtime, sf, first_frame, last_frame, sample_type)) {
            entry = e;
            break;
        }
    }

    if (entry == nullptr) {
        // Reading may take long: other threads keep using the cache meanwhile.
        mirel_mutex_unlock(cache_mutex);
        entry = static_cast<cache_entry *>(std::calloc(1, sizeof(cache_entry)));
        if (entry != nullptr)
            entry->filename = strdup(sf->filename);
        if (entry == nullptr || entry->filename == nullptr) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            std::free(entry);
            return -1;
        }
        entry->mtime = mtime;
        entry->samplepos = sf->samplepos;
        entry->samplesize = sf->samplesize;
        entry->sample24pos = sf->sample24pos;
        entry->sample24size = sf->sample24size;
        entry->first_frame = first_frame;
        entry->last_frame = last_frame;
        entry->sample_type = sample_type;
        // Large ranges (the whole sample data of a file, long samples) are mapped from the file
        // when possible: only the pages that voices play take memory, and loading copies nothing.
        entry->frame_count = -1;
        if (last_frame >= first_frame && last_frame - first_frame >= map_min_frames)
            entry->frame_count = mirel_sf2_map_frames(sf, first_frame, last_frame, sample_type, &entry->data16,
                                                      &entry->data24, &entry->mapping);
        if (entry->frame_count < 0)
            entry->frame_count =
                mirel_sf2_read_frames(sf, first_frame, last_frame, sample_type, &entry->data16, &entry->data24);
        if (entry->frame_count < 0) {
            free_entry(entry);
            return -1;
        }
        mirel_mutex_lock(cache_mutex);
        entry->next = cache_list;
        cache_list = entry;
    }
    entry->use_count++;
    mirel_mutex_unlock(cache_mutex);

    if (lock_memory)
        lock_entry(entry);

    *data16 = entry->data16;
    *data24 = entry->data24;
    return entry->frame_count;
}

int mirel_samplecache_release(const int16_t *data16)
{
    mirel_mutex_lock(cache_mutex);
    cache_entry **link = &cache_list;
    while (*link != nullptr && (*link)->data16 != data16)
        link = &(*link)->next;
    cache_entry *entry = *link;
    if (entry == nullptr) {
        mirel_mutex_unlock(cache_mutex);
        mirel_log(MIREL_LOG_ERROR, "Trying to free sample data not found in cache.");
        return MIREL_FAILED;
    }
    if (--entry->use_count == 0) {
        unlock_entry(entry);
        *link = entry->next;
        free_entry(entry);
    }
    mirel_mutex_unlock(cache_mutex);
    return MIREL_OK;
}

int mirel_samplecache_count()
{
    mirel_mutex_lock(cache_mutex);
    int count = 0;
    for (cache_entry *e = cache_list; e != nullptr; e = e->next)
        count++;
    mirel_mutex_unlock(cache_mutex);
    return count;
}

int mirel_samplecache_use_count(const int16_t *data16)
{
    mirel_mutex_lock(cache_mutex);
    cache_entry *e = find_by_data(data16);
    int count = e ? e->use_count : 0;
    mirel_mutex_unlock(cache_mutex);
    return count;
}

int mirel_samplecache_is_locked(const int16_t *data16)
{
    mirel_mutex_lock(cache_mutex);
    cache_entry *e = find_by_data(data16);
    int locked = e ? mirel_atomic_int_get(&e->locked) : 0;
    mirel_mutex_unlock(cache_mutex);
    return locked;
}

int mirel_samplecache_is_mapped(const int16_t *data16)
{
    mirel_mutex_lock(cache_mutex);
    cache_entry *e = find_by_data(data16);
    int mapped = e != nullptr && e->mapping.base16 != nullptr;
    mirel_mutex_unlock(cache_mutex);
    return mapped;
}

int64_t mirel_samplecache_bytes()
{
    mirel_mutex_lock(cache_mutex);
    int64_t bytes = 0;
    for (cache_entry *e = cache_list; e != nullptr; e = e->next)
        bytes += static_cast<int64_t>(e->frame_count) * (e->data24 != nullptr ? 3 : 2);
    mirel_mutex_unlock(cache_mutex);
    return bytes;
}
