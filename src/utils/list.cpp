// Singly linked list. Cells come from the system allocator; allocation failure leaves the list
// as it was and logs "Out of memory".
#include "utils/list.h"

#include <cstdlib>

#include "mirelsynth/log.h"

namespace {

// Allocates one cell with malloc. On failure it logs and returns null, and each caller then hands
// back its list unchanged.
mirel_slist_t *new_cell(void *data, mirel_slist_t *next)
{
    auto *cell = static_cast<mirel_slist_t *>(std::malloc(sizeof(mirel_slist_t)));
    if (cell == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    cell->data = data;
    cell->next = next;
    return cell;
}

// Merges two sorted lists. On a tie the cell of the second list goes first: callers that need
// a defined order among equal elements must not count on stability.
mirel_slist_t *merge(mirel_slist_t *a, mirel_slist_t *b, mirel_compare_func_t compare)
{
    // A dummy head on the stack lets the loop append the first cell like any other. Only its next
    // field is read back at the end.
    mirel_slist_t head{nullptr, nullptr};
    mirel_slist_t *tail = &head;
    while (a && b) {
        // Cells are relinked rather than copied, so merging allocates nothing and cannot fail.
        if (compare(a->data, b->data) < 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    // Once one side runs out, the rest of the other side is already in order and is attached
    // whole.
    tail->next = a ? a : b;
    return head.next;
}

mirel_slist_t *merge_sort(mirel_slist_t *list, int length, mirel_compare_func_t compare)
{
    if (length < 2)
        return list;
    // For length 5 the first run has 2 cells. The loop advances once from the head to the second
    // cell, and its link to the remaining 3 is then cut.
    int first_len = length / 2;
    mirel_slist_t *last_of_first = list;
    for (int i = 1; i < first_len; i++)
        last_of_first = last_of_first->next;
    mirel_slist_t *second = last_of_first->next;
    // Cutting the link ends the first half with null, which the recursive call and merge rely on.
    last_of_first->next = nullptr;
    mirel_slist_t *a = merge_sort(list, first_len, compare);
    mirel_slist_t *b = merge_sort(second, length - first_len, compare);
    return merge(a, b, compare);
}

} // namespace

mirel_slist_t *mirel_slist_push_back(mirel_slist_t *list, void *data)
{
    mirel_slist_t *cell = new_cell(data, nullptr);
    if (cell == nullptr)
        return list;
    if (list == nullptr)
        return cell;
    mirel_slist_t *last = list;
    // Walks to the tail on every call, so appending n items one at a time takes quadratic time.
    while (last->next)
        last = last->next;
    last->next = cell;
    return list;
}

mirel_slist_t *mirel_slist_push_front(mirel_slist_t *list, void *data)
{
    mirel_slist_t *cell = new_cell(data, list);
    return cell ? cell : list;
}

mirel_slist_t *mirel_slist_at(mirel_slist_t *list, int n)
{
    // An index past the end yields null. Zero or a negative n returns the head itself.
    for (int i = 0; i < n && list; i++)
        list = list->next;
    return list;
}

mirel_slist_t *mirel_slist_insert_at(mirel_slist_t *list, int n, void *data)
{
    // Position 0, negative positions and an empty list all insert at the front.
    if (n <= 0 || list == nullptr)
        return mirel_slist_push_front(list, data);
    mirel_slist_t *prev = list;
    // The loop stops at the last cell, so an n beyond the length appends. For example, n = 5 on a
    // 2-cell list links the new cell after the second cell.
    for (int i = 1; i < n && prev->next; i++)
        prev = prev->next;
    mirel_slist_t *cell = new_cell(data, prev->next);
    if (cell == nullptr)
        return list;
    prev->next = cell;
    return list;
}

mirel_slist_t *mirel_slist_erase_data(mirel_slist_t *list, void *data)
{
    // link always points at the pointer that refers to the current cell, either the list head or a
    // previous next field. Removing the first cell therefore updates list itself with no special
    // case.
    mirel_slist_t **link = &list;
    for (mirel_slist_t *cell = list; cell; cell = cell->next) {
        // Only the first cell holding this exact pointer is removed. The data it points to is left
        // alone.
        if (cell->data == data) {
            *link = cell->next;
            std::free(cell);
            break;
        }
        link = &cell->next;
    }
    return list;
}

mirel_slist_t *mirel_slist_unlink(mirel_slist_t *list, mirel_slist_t *target)
{
    mirel_slist_t **link = &list;
    for (mirel_slist_t *cell = list; cell; cell = cell->next) {
        if (cell == target) {
            *link = cell->next;
            // The cell is not freed. Clearing next hands it back to the caller as a one-cell list.
            // A target that is not in the list leaves the list unchanged.
            cell->next = nullptr;
            break;
        }
        link = &cell->next;
    }
    return list;
}

mirel_slist_t *mirel_slist_sort(mirel_slist_t *list, mirel_compare_func_t compare)
{
    // The length is counted once up front so merge_sort can split by count without rescanning.
    return merge_sort(list, mirel_slist_length(list), compare);
}

int mirel_slist_length(mirel_slist_t *list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

void mirel_slist_free(mirel_slist_t *list)
{
    while (list) {
        mirel_slist_t *next = list->next;
        std::free(list);
        list = next;
    }
}
