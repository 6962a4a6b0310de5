// String-keyed hash table with separate chaining. Owners lock it themselves.
#pragma once

#include <cstdint>

typedef uint32_t (*mirel_strmap_hash_func_t)(const void *key);
typedef int (*mirel_strmap_equal_func_t)(const void *a, const void *b);
typedef void (*mirel_strmap_free_func_t)(void *p);
typedef void (*mirel_strmap_walk_func_t)(void *key, void *value, void *data);

struct mirel_strmap_entry_t {
    void *key;
    void *value;
    mirel_strmap_entry_t *next;
    uint32_t hash;
};

struct mirel_strmap_t {
    int size;       // number of buckets
    int entries;    // number of entries
    mirel_strmap_entry_t **buckets;
    mirel_strmap_hash_func_t hash;
    mirel_strmap_equal_func_t equal;
    mirel_strmap_free_func_t key_free;   // may be null
    mirel_strmap_free_func_t value_free; // may be null
};

// A table of 11 buckets. A null hash function hashes the key pointer's value; a null equality
// function compares key pointers. Null (with "Out of memory") on allocation failure.
mirel_strmap_t *new_mirel_strmap(mirel_strmap_hash_func_t hash, mirel_strmap_equal_func_t equal,
                                 mirel_strmap_free_func_t key_free, mirel_strmap_free_func_t value_free);
void delete_mirel_strmap(mirel_strmap_t *map);

// The value stored under @p key, or null.
void *mirel_strmap_find(mirel_strmap_t *map, const void *key);

// Stores @p value under @p key. A key already present keeps its stored key (the one passed in
// is released with key_free) and has its old value released with value_free. MIREL_OK, or
// MIREL_FAILED with "Out of memory" when no entry can be allocated: @p key and @p value are
// then released with key_free and value_free, so the map owns them either way.
int mirel_strmap_put(mirel_strmap_t *map, void *key, void *value);

// Calls @p fn for every entry, bucket by bucket.
void mirel_strmap_walk(mirel_strmap_t *map, mirel_strmap_walk_func_t fn, void *data);

// The string hash used with strcmp equality by the settings tree and the command table.
uint32_t mirel_strmap_hash(const void *key);

// strcmp equality in the form the table wants: non-zero when the strings are equal.
int mirel_strmap_str_equal(const void *a, const void *b);
