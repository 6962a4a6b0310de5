// The singly linked list and the string-keyed hash table.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/list.h"
#include "utils/strmap.h"

namespace {

// Each cell's data points to one of these; key drives the sort comparator and id tells cells apart
// after reordering, so several items can share key 0 and still be traced.
struct item {
    int key;
    int id;
};

// Follows next pointers from the head until null and collects each cell's item id; a null list
// yields an empty vector. Every cell's data must point to an item.
std::vector<int> ids(mirel_slist_t *list)
{
    std::vector<int> out;
    for (; list; list = list->next)
        out.push_back(static_cast<item *>(list->data)->id);
    return out;
}

// Builds a new list on each call by appending the address of each vector element in order. The
// cells point into the vector, so it must outlive the list and must not reallocate while the list
// is in use.
mirel_slist_t *list_of(std::vector<item> &items)
{
    mirel_slist_t *list = nullptr;
    for (auto &i : items)
        list = mirel_slist_push_back(list, &i);
    return list;
}

// Returns negative, zero or positive by subtracting keys; the keys used in these tests stay within
// 0..10, so the difference cannot overflow.
int by_key(const void *a, const void *b)
{
    return static_cast<const item *>(a)->key - static_cast<const item *>(b)->key;
}

// The cases show how positions are clamped: a negative position (-4) inserts at the front, 1
// inserts after the first cell, and 3 (the length) or 10 (past the end) append.
TEST(SList, InsertAtPositions)
{
    std::vector<item> items = {{0, 1}, {0, 2}, {0, 3}};
    item extra{0, 9};
    struct {
        int n;
        std::vector<int> expected;
    } cases[] = {{0, {9, 1, 2, 3}}, {-4, {9, 1, 2, 3}}, {1, {1, 9, 2, 3}}, {3, {1, 2, 3, 9}}, {10, {1, 2, 3, 9}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        // insert_at reshapes the list, so each case starts from a fresh three-cell list and frees
        // it afterwards; the items themselves stay in the vector.
        mirel_slist_t *list = mirel_slist_insert_at(list_of(items), c.n, &extra);
        EXPECT_EQ(ids(list), c.expected);
        mirel_slist_free(list);
    }
    // Inserting into an empty list at a position past its end still yields a single cell.
    mirel_slist_t *single = mirel_slist_insert_at(nullptr, 5, &extra);
    EXPECT_EQ(ids(single), std::vector<int>{9});
    mirel_slist_free(single);
}

TEST(SList, AtEraseUnlinkLength)
{
    // items[1] and items[3] share id 2 but have different addresses, so erase_data, which matches
    // on the data pointer, removes only the second cell: {1,2,3,2} becomes {1,3,2}.
    std::vector<item> items = {{0, 1}, {0, 2}, {0, 3}, {0, 2}};
    mirel_slist_t *list = list_of(items);
    EXPECT_EQ(mirel_slist_length(list), 4);
    // A negative index returns the head, and index 4 on a four-cell list is one past the end and
    // gives null.
    EXPECT_EQ(mirel_slist_at(list, -1), list);
    EXPECT_EQ(static_cast<item *>(mirel_slist_at(list, 2)->data)->id, 3);
    EXPECT_EQ(mirel_slist_at(list, 4), nullptr);

    list = mirel_slist_erase_data(list, &items[1]);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 3, 2}));
    item absent{0, 7};
    // A data pointer that no cell holds leaves the list as it was, so the length stays 3.
    list = mirel_slist_erase_data(list, &absent);
    EXPECT_EQ(mirel_slist_length(list), 3);

    mirel_slist_t *cell = mirel_slist_at(list, 1);
    // unlink detaches the cell without freeing it and clears its next pointer; the caller then
    // owns the cell and releases it with std::free.
    list = mirel_slist_unlink(list, cell);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2}));
    EXPECT_EQ(cell->next, nullptr);
    std::free(cell);

    // push_front puts the new cell before the head, so id 7 comes first.
    list = mirel_slist_push_front(list, &absent);
    EXPECT_EQ(ids(list), (std::vector<int>{7, 1, 2}));
    mirel_slist_free(list);
    EXPECT_EQ(mirel_slist_length(nullptr), 0);
}

TEST(SList, SortOrdersAndKeepsEveryCell)
{
    std::vector<item> items;
    for (int i = 0; i < 100; i++)
        items.push_back({(i * 37) % 11, i});
    // A length of 100 after sorting shows no cell was lost or duplicated; the loop below then
    // checks the keys never decrease.
    mirel_slist_t *list = mirel_slist_sort(list_of(items), by_key);
    ASSERT_EQ(mirel_slist_length(list), 100);
    // Starts below the smallest possible key, 0, so the first comparison always passes.
    int prev = -1;
    for (mirel_slist_t *c = list; c; c = c->next) {
        EXPECT_GE(static_cast<item *>(c->data)->key, prev);
        prev = static_cast<item *>(c->data)->key;
    }
    mirel_slist_free(list);
}

TEST(SList, EqualKeysTakeTheSecondHalfFirst)
{
    // Five equal keys: split 2 | 3, the 3 split 1 | 2, and so on; on every tie the cell of the
    // second half is taken first.
    //   [1 2] -> [2 1];  [4 5] -> [5 4];  [3] + [5 4] -> [5 4 3];  [2 1] + [5 4 3] -> [5 4 3 2 1]
    std::vector<item> items = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}};
    mirel_slist_t *list = mirel_slist_sort(list_of(items), by_key);
    EXPECT_EQ(ids(list), (std::vector<int>{5, 4, 3, 2, 1}));
    mirel_slist_free(list);

    // The one-cell list and the null list cover the sort's trivial inputs: the single cell comes
    // back unchanged and null stays null.
    std::vector<item> one = {{0, 1}};
    list = mirel_slist_sort(list_of(one), by_key);
    EXPECT_EQ(ids(list), std::vector<int>{1});
    mirel_slist_free(list);
    EXPECT_EQ(mirel_slist_sort(nullptr, by_key), nullptr);
}

// Global because the map's free callback takes only the pointer and has no data argument; tests
// that read it reset it first.
int freed_values = 0;
void count_free(void *p)
{
    freed_values++;
    std::free(p);
}

// Heap copy made with strdup, so a map created with std::free as its free function can release it.
char *dup(const std::string &s)
{
    return strdup(s.c_str());
}

// The map starts with 11 buckets, moves to 37 when the 33rd key goes in and to 163 at the 111th;
// both thresholds are three times the current bucket count (33 = 3 * 11, 111 = 3 * 37).
TEST(StrMap, BucketsGrowAtTheDocumentedCounts)
{
    mirel_strmap_t *map = new_mirel_strmap(mirel_strmap_hash, mirel_strmap_str_equal, std::free, std::free);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size, 11);
    for (int i = 1; i <= 200; i++) {
        mirel_strmap_put(map, dup("key" + std::to_string(i)), dup(std::to_string(i)));
        // Traced: i = 32 expects 11, i = 33 expects 37, i = 110 still 37, and i = 111 expects 163.
        int expected = i < 33 ? 11 : i < 111 ? 37 : 163;
        ASSERT_EQ(map->size, expected) << "after " << i << " keys";
    }
    EXPECT_EQ(map->entries, 200);
    for (int i = 1; i <= 200; i++)
        ASSERT_STREQ(static_cast<char *>(mirel_strmap_find(map, ("key" + std::to_string(i)).c_str())),
                     std::to_string(i).c_str());
    // key0 was never inserted, since the loop starts at 1.
    EXPECT_EQ(mirel_strmap_find(map, "key0"), nullptr);
    delete_mirel_strmap(map);
}

TEST(StrMap, ReplacingKeepsTheStoredKey)
{
    freed_values = 0;
    // Values go through count_free so their releases are counted, while keys are freed with plain
    // std::free.
    mirel_strmap_t *map = new_mirel_strmap(mirel_strmap_hash, mirel_strmap_str_equal, std::free, count_free);
    char *first_key = dup("name");
    mirel_strmap_put(map, first_key, dup("one"));
    // Putting an equal key replaces the value: the old value "one" is released through count_free,
    // so the count becomes 1 and the entry count stays 1.
    mirel_strmap_put(map, dup("name"), dup("two"));
    EXPECT_EQ(freed_values, 1);
    EXPECT_EQ(map->entries, 1);
    EXPECT_STREQ(static_cast<char *>(mirel_strmap_find(map, "name")), "two");

    std::vector<std::string> keys;
    // A capture-less lambda converts to the plain function pointer the walk expects; the vector is
    // reached through the data argument.
    mirel_strmap_walk(map, [](void *key, void *, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(static_cast<char *>(key));
    }, &keys);
    EXPECT_EQ(keys, std::vector<std::string>{"name"});
    delete_mirel_strmap(map);
    // Deleting the map releases the remaining value "two", so the count reaches 2.
    EXPECT_EQ(freed_values, 2);
}

TEST(StrMap, PointerKeysWithoutFunctions)
{
    // With no hash or equality functions, keys are compared as raw pointers, so &a is found and &b
    // is not; with no free functions nothing is released, which matters because a and b live on
    // the stack.
    mirel_strmap_t *map = new_mirel_strmap(nullptr, nullptr, nullptr, nullptr);
    int a = 0, b = 0;
    mirel_strmap_put(map, &a, &b);
    EXPECT_EQ(mirel_strmap_find(map, &a), &b);
    EXPECT_EQ(mirel_strmap_find(map, &b), nullptr);
    delete_mirel_strmap(map);
}

TEST(StrMap, StringHash)
{
    // The hash starts at 0 and computes h = h * 31 + c for each character, so "" gives 0, "a"
    // gives 97, and "ab" gives 97 * 31 + 98 = 3105.
    EXPECT_EQ(mirel_strmap_hash(""), 0u);
    EXPECT_EQ(mirel_strmap_hash("a"), 97u);
    EXPECT_EQ(mirel_strmap_hash("ab"), 97u * 31u + 98u);
    // Characters are read as signed bytes.
    EXPECT_EQ(mirel_strmap_hash("a\xff"), 97u * 31u + static_cast<uint32_t>(-1));
    // Starting h at 's' matches starting at 0, because 0 * 31 + 's' is 's'; the loop then folds in
    // the rest of "synth.gain".
    uint32_t h = 's';
    for (const char *p = "ynth.gain"; *p; p++)
        h = h * 31u + static_cast<uint32_t>(*p);
    EXPECT_EQ(mirel_strmap_hash("synth.gain"), h);
}

} // namespace
