// String-keyed hash table. The table grows and shrinks through a fixed list of prime bucket
// counts so that chains stay short: it is rebuilt after an insertion when it holds three times
// more entries than buckets, or when it has three times more buckets than entries.
#include "utils/strmap.h"

#include <cstdlib>
#include <cstring>

#include "mirelsynth/log.h"

namespace {

// Smallest bucket count: new tables start here and shrinking stops here.
constexpr int min_size = 11;
// Largest bucket count, equal to the last listed prime; growth stops here.
constexpr int max_size = 13845163;

constexpr int primes[] = {
    11,     19,     37,     73,      109,     163,     251,     367,     557,     823,      1237,     1861,
    2777,   4177,   6247,   9371,    14057,   21089,   31627,   47431,   71143,   106721,   160073,   240101,
    360163, 540217, 810343, 1215497, 1823231, 2734867, 4102283, 6153409, 9230113, 13845163,
};

// Returns the first listed prime strictly above n, e.g. n = 33 gives 37; past the end of the list
// it returns max_size.
int closest_prime(int n)
{
    for (int p : primes)
        if (p > n)
            return p;
    return max_size;
}

// Without a hash function, the key's address truncated to 32 bits is the hash.
uint32_t hash_key(const mirel_strmap_t *map, const void *key)
{
    if (map->hash)
        return map->hash(key);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

bool keys_equal(const mirel_strmap_t *map, const void *a, const void *b)
{
    if (map->equal)
        return map->equal(a, b) != 0;
    return a == b;
}

// Returns the link pointing at the matching entry, or the null link that ends the chain, so put
// can insert through it without a second walk; stored hashes are compared before the equality
// function is called.
mirel_strmap_entry_t **lookup(mirel_strmap_t *map, const void *key, uint32_t h)
{
    mirel_strmap_entry_t **link = &map->buckets[h % static_cast<uint32_t>(map->size)];
    while (*link) {
        if ((*link)->hash == h && keys_equal(map, (*link)->key, key))
            break;
        link = &(*link)->next;
    }
    return link;
}

// Example: a 33rd entry in 11 buckets meets 3 * 11 <= 33, so the table grows to closest_prime(33)
// = 37; 37 buckets holding 12 entries meet 37 >= 36 and shrink to 19.
void maybe_resize(mirel_strmap_t *map)
{
    int n = map->size;
    int e = map->entries;
    bool shrink = n >= 3 * e && n > min_size;
    bool grow = 3 * static_cast<int64_t>(n) <= e && n < max_size;
    if (!shrink && !grow)
        return;

    int new_size = closest_prime(e);
    if (new_size < min_size)
        new_size = min_size;
    if (new_size == n)
        return;

    // calloc leaves every new bucket empty, as the relinking below expects.
    auto **buckets =
        static_cast<mirel_strmap_entry_t **>(std::calloc(static_cast<size_t>(new_size), sizeof(mirel_strmap_entry_t *)));
    // On failure the old buckets stay, so the table keeps working at its current size.
    if (buckets == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return;
    }
    // Entries keep their relative order within a chain; each is moved by its stored hash.
    for (int i = 0; i < n; i++) {
        mirel_strmap_entry_t *entry = map->buckets[i];
        while (entry) {
            mirel_strmap_entry_t *next = entry->next;
            mirel_strmap_entry_t **link = &buckets[entry->hash % static_cast<uint32_t>(new_size)];
            while (*link)
                link = &(*link)->next;
            // The moved entry becomes the tail of its new chain.
            entry->next = nullptr;
            *link = entry;
            entry = next;
        }
    }
    // Entries were relinked rather than copied, so only the old bucket array is freed.
    std::free(map->buckets);
    map->buckets = buckets;
    map->size = new_size;
}

} // namespace

mirel_strmap_t *new_mirel_strmap(mirel_strmap_hash_func_t hash, mirel_strmap_equal_func_t equal,
                                 mirel_strmap_free_func_t key_free, mirel_strmap_free_func_t value_free)
{
    auto *map = static_cast<mirel_strmap_t *>(std::calloc(1, sizeof(mirel_strmap_t)));
    if (map == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    map->buckets = static_cast<mirel_strmap_entry_t **>(std::calloc(min_size, sizeof *map->buckets));
    if (map->buckets == nullptr) {
        std::free(map);
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    map->size = min_size;
    map->hash = hash;
    map->equal = equal;
    map->key_free = key_free;
    map->value_free = value_free;
    return map;
}

void delete_mirel_strmap(mirel_strmap_t *map)
{
    if (map == nullptr)
        return;
    // Each key and value goes to its free function, when one is set, before the entry node is
    // freed.
    for (int i = 0; i < map->size; i++) {
        mirel_strmap_entry_t *entry = map->buckets[i];
        while (entry) {
            mirel_strmap_entry_t *next = entry->next;
            if (map->key_free)
                map->key_free(entry->key);
            if (map->value_free)
                map->value_free(entry->value);
            std::free(entry);
            entry = next;
        }
    }
    std::free(map->buckets);
    std::free(map);
}

void *mirel_strmap_find(mirel_strmap_t *map, const void *key)
{
    // Null means either that the key is absent or that it is stored with a null value.
    mirel_strmap_entry_t *entry = *lookup(map, key, hash_key(map, key));
    return entry ? entry->value : nullptr;
}

int mirel_strmap_put(mirel_strmap_t *map, void *key, void *value)
{
    uint32_t h = hash_key(map, key);
    mirel_strmap_entry_t **link = lookup(map, key, h);
    // Replacing a value leaves the entry count unchanged and never resizes.
    if (*link) {
        // Keep the stored key; the caller's copy is released.
        if (map->key_free)
            map->key_free(key);
        if (map->value_free)
            map->value_free((*link)->value);
        (*link)->value = value;
        return MIREL_OK;
    }
    auto *entry = static_cast<mirel_strmap_entry_t *>(std::malloc(sizeof(mirel_strmap_entry_t)));
    if (entry == nullptr) {
        if (map->key_free)
            map->key_free(key);
        if (map->value_free)
            map->value_free(value);
        return mirel_log(MIREL_LOG_ERROR, "Out of memory");
    }
    entry->key = key;
    entry->value = value;
    entry->next = nullptr;
    entry->hash = h;
    *link = entry;
    // Counted before the check so that the resize sees the new total.
    map->entries++;
    maybe_resize(map);
    return MIREL_OK;
}

// Visits entries in bucket order; fn must not put into the map, since a put can rebuild the
// buckets during the walk.
void mirel_strmap_walk(mirel_strmap_t *map, mirel_strmap_walk_func_t fn, void *data)
{
    for (int i = 0; i < map->size; i++)
        for (mirel_strmap_entry_t *entry = map->buckets[i]; entry; entry = entry->next)
            fn(entry->key, entry->value, data);
}

// Starts from the first byte and folds in each later one as h * 31 + c, with bytes read as signed;
// "ab" gives 97 * 31 + 98 = 3105, and the empty string gives 0.
uint32_t mirel_strmap_hash(const void *key)
{
    const auto *p = static_cast<const signed char *>(key);
    uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(*p));
    if (h != 0)
        for (p += 1; *p != '\0'; p++)
            h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(*p));
    return h;
}

int mirel_strmap_str_equal(const void *a, const void *b)
{
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}
