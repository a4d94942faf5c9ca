// The sorted array of key and value pairs (the transport's and the device manager's device
// lists): small, so kept sorted by a bubble sort and searched by halving.
#include <cstdlib>

#include "vdsp/ut_log.h"
#include "vdsp/ut_util.h"

UtSortedArray* UT_CreateSortedArray(u32 capacity)
{
    UtSortedArray* a = static_cast<UtSortedArray*>(calloc(1, sizeof(UtSortedArray)));
    if (!a)
        return nullptr;
    // A capacity of 0 still allocates one entry, so that a null result can only mean no memory;
    // the stored capacity stays 0 and every add is refused.
    a->entries = static_cast<UtSaEntry*>(calloc(capacity ? capacity : 1, sizeof(UtSaEntry)));
    a->guard = a->entries ? UT_SemInit(1) : nullptr;
    // A null guard stands for either failure, the entries or the semaphore, and freeing null
    // entries does nothing.
    if (!a->guard) {
        UT_ErrorLog(UT_MOD_UTIL, "UT_CreateSortedArray : SemInit failed so array can not be created");
        free(a->entries);
        free(a);
        return nullptr;
    }
    for (u32 i = 0; i < capacity; i++)
        a->entries[i].key = UT_SA_FREE_KEY;
    a->capacity = capacity;
    return a;
}

// Takes no lock: the add and remove functions call it while holding the guard, and waiting for it
// again here would block forever.
void UT_SortArray(UtSortedArray* array)
{
    if (!array)
        return;
    // Written as i + 1 < count because count - 1 would wrap to a huge value for an empty array.
    for (u32 i = 0; i + 1 < array->count; i++) {
        for (u32 j = 0; j + 1 < array->count - i; j++) {
            if (array->entries[j].key > array->entries[j + 1].key) {
                UtSaEntry t = array->entries[j];
                array->entries[j] = array->entries[j + 1];
                array->entries[j + 1] = t;
            }
        }
    }
}

i32 UT_AddElement(UtSortedArray* array, const UtSaEntry* pair)
{
    if (!array || !pair) {
        UT_LOG(UT_MOD_UTIL, 4, "Array passed for adding an element was NULL");
        return -1;
    }
    UT_SemWait(array->guard, UT_WAIT_FOREVER);
    i32 rc = 0;
    if (array->count >= array->capacity) {
        UT_LOG(UT_MOD_UTIL, 4, "Array passed is already full");
        rc = -1;
    } else {
        // The pair is copied in at the end and sorted into place: 1, 4, 9 with a new 3 becomes 1,
        // 4, 3, 9 after the first pass and 1, 3, 4, 9 after the second. Duplicate keys are not
        // refused.
        array->entries[array->count++] = *pair;
        UT_SortArray(array);
    }
    UT_SemPost(array->guard);
    return rc;
}

// Matches by key alone and ignores the value in pair. Only the first entry with that key is
// removed.
i32 UT_RemElement(UtSortedArray* array, const UtSaEntry* pair)
{
    if (!array || !pair)
        return -1;
    UT_SemWait(array->guard, UT_WAIT_FOREVER);
    i32 rc = -1;
    for (u32 i = 0; i < array->count; i++) {
        if (array->entries[i].key != pair->key)
            continue;
        array->entries[i].key = UT_SA_FREE_KEY;
        array->entries[i].value = 0;
        // The freed key sorts behind every used one (device ids are small).
        UT_SortArray(array);
        // Lowered only after the sort, which must still include the freed entry to move it to the
        // end. Removing 3 from 1, 3, 4 sorts to 1, 4, free, and the count of 2 then cuts the free
        // one off.
        array->count--;
        rc = 0;
        break;
    }
    UT_SemPost(array->guard);
    if (rc != 0)
        UT_ErrorLog(UT_MOD_UTIL, "UT_RemElement: Element not found\n");
    return rc;
}

// Returns a pointer into the array, not a copy. The guard is released by then, and a later add or
// remove may move another pair into that slot, so use it before the array changes.
UtSaEntry* UT_SearchElement(u32 key, UtSortedArray* array)
{
    UT_LOG(UT_MOD_UTIL, 1, "UT_SearchElement Entry\n");
    if (!array)
        return nullptr;
    UT_SemWait(array->guard, UT_WAIT_FOREVER);
    UtSaEntry* found = nullptr;
    if (array->count == 0) {
        UT_SemPost(array->guard);
        UT_LOG(UT_MOD_UTIL, 1, "UT_SearchElement Exit - No Element in the List\n");
        return nullptr;
    }
    // The bounds are signed so that hi can drop to -1 and end the loop when the key is below the
    // first. Searching 2, 5, 8, 11 for 8 looks at index 1, finds 5, moves lo to 2 and hits.
    i32 lo = 0, hi = (i32)array->count - 1;
    while (lo <= hi) {
        i32 mid = lo + (hi - lo) / 2;
        u32 k = array->entries[mid].key;
        if (k == key) {
            found = &array->entries[mid];
            break;
        }
        if (k < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    UT_SemPost(array->guard);
    if (found)
        UT_LOG(UT_MOD_UTIL, 1, "UT_SearchElement Exit - SUCCESS\n");
    else
        UT_LOG(UT_MOD_UTIL, 1, "UT_SearchElement Exit - Failure\n");
    return found;
}

// No other thread may be using the array, and pointers from UT_SearchElement become invalid.
void UT_DeleteSortedArray(UtSortedArray* array)
{
    if (!array)
        return;
    UT_SemDestroy(array->guard);
    free(array->entries);
    free(array);
}
