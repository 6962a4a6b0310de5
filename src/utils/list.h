// Singly linked list of data pointers. A list is the pointer to its first cell (null when
// empty); operations return the new first cell. Freeing a list frees the cells, never the data.
#pragma once

struct mirel_slist_t {
    void *data;
    mirel_slist_t *next;
};

// Comparison for mirel_slist_sort: negative, zero or positive, as strcmp.
typedef int (*mirel_compare_func_t)(const void *a, const void *b);

mirel_slist_t *mirel_slist_push_back(mirel_slist_t *list, void *data);
mirel_slist_t *mirel_slist_push_front(mirel_slist_t *list, void *data);
mirel_slist_t *mirel_slist_at(mirel_slist_t *list, int n);
mirel_slist_t *mirel_slist_insert_at(mirel_slist_t *list, int n, void *data);
mirel_slist_t *mirel_slist_erase_data(mirel_slist_t *list, void *data);
mirel_slist_t *mirel_slist_unlink(mirel_slist_t *list, mirel_slist_t *cell);
mirel_slist_t *mirel_slist_sort(mirel_slist_t *list, mirel_compare_func_t compare);
int mirel_slist_length(mirel_slist_t *list);
void mirel_slist_free(mirel_slist_t *list);

// Convenience for walking: the data of a cell and the cell after it.
inline void *mirel_slist_get_data(mirel_slist_t *cell) { return cell->data; }
inline mirel_slist_t *mirel_slist_next(mirel_slist_t *cell) { return cell->next; }
