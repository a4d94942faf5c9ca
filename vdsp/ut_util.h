// The DSP library's utility layer: guarded containers (tree, list, sorted array), the
// unguarded keyed node list of the timer queue, and thin wrappers over threads, mutexes,
// semaphores and the clock. Nothing here knows about the DSP.
//
// Values that the library stores in containers may be pointers, so the value fields that
// would be a 32-bit word on the board are uintptr_t here (the host build has 64-bit
// pointers).
#ifndef VEXA_VDSP_UT_UTIL_H
#define VEXA_VDSP_UT_UTIL_H

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// A counting semaphore on the heap, private to the process.
typedef struct UtSem {
    sem_t sem;
} * SSem;

#define UT_WAIT_FOREVER 0xFFFFFFFEu

// Tree keyed by a u32 (AVL).
typedef struct UtAvlNode {
    struct UtAvlNode* left;
    struct UtAvlNode* right;
    i8 balance; // height(right) - height(left), kept in -1..+1
    u32 key;
    void* data;
} UtAvlNode;

typedef i32 (*UtAvlCmp)(u32 nodeKey, u32 probeKey);

typedef struct {
    UtAvlNode* root;
    UtAvlCmp cmp;
    SSem guard;
} UtAvlTree;

// Intrusive list: the first word of every element is its link to the next one.
typedef struct UtListElem {
    struct UtListElem* next;
} UtListElem;

typedef struct {
    UtListElem* head;
    UtListElem* tail;
    SSem guard;
} UtList;

// Sorted array of key and value pairs; free entries carry UT_SA_FREE_KEY.
#define UT_SA_FREE_KEY 0xFFFFFFFEu
typedef struct {
    u32 key;
    uintptr_t value;
} UtSaEntry;

typedef struct {
    UtSaEntry* entries;
    u32 capacity;
    u32 count;
    SSem guard;
} UtSortedArray;

// Keyed node list without a guard (its user locks around it).
typedef struct UtLnlNode {
    u32 key;
    uintptr_t value;
    struct UtLnlNode* next;
} UtLnlNode;

typedef struct {
    UtLnlNode* first;
    UtLnlNode* last;
    u32 count;
} UtLinkList;

typedef struct {
    u32 seconds;
    u32 nanoseconds;
} UtTimeVal;

typedef pthread_mutex_t* UtMutex;
typedef pthread_t* UtThread;
typedef void* (*UtThreadFn)(void* arg);

// Trees.
i32 AVL_Cmpint(u32 nodeKey, u32 probeKey);
UtAvlTree* UT_CreateAVLTree();
i32 UT_AddToAVLTree(UtAvlTree* tree, u32 key, void* data);
void UT_RemFromAVLTree(UtAvlTree* tree, u32 key);
void* UT_SearchInAVLTree(UtAvlTree* tree, u32 key);
void UT_DeleteAVLTree(UtAvlTree* tree);
// Height of the tree (0 when empty); for checks of the balance.
u32 UT_AVLTreeHeight(UtAvlTree* tree);

// Lists.
UtList* UT_CreateList();
void UT_AddToFront(UtList* list, void* elem);
void UT_AddToTail(UtList* list, void* elem);
void UT_RemoveNode(UtList* list, void* elem);
void* UT_GetFrontNode(UtList* list);
i32 UT_IsListEmpty(UtList* list);
void UT_DelLinkedList(UtList* list);

// Sorted arrays.
UtSortedArray* UT_CreateSortedArray(u32 capacity);
i32 UT_AddElement(UtSortedArray* array, const UtSaEntry* pair);
i32 UT_RemElement(UtSortedArray* array, const UtSaEntry* pair);
UtSaEntry* UT_SearchElement(u32 key, UtSortedArray* array);
void UT_SortArray(UtSortedArray* array);
void UT_DeleteSortedArray(UtSortedArray* array);

// Keyed node lists.
UtLinkList* UT_create_linklist();
i32 UT_add_node_beg(UtLinkList* list, uintptr_t value, u32 key);
i32 UT_add_node_end(UtLinkList* list, uintptr_t value, u32 key);
i32 UT_add_node_sorted(UtLinkList* list, uintptr_t value, u32 key);
i32 UT_add_node_sorted_timer(UtLinkList* list, uintptr_t value, u32 key);
uintptr_t UT_delete_node(UtLinkList* list, uintptr_t value);
uintptr_t UT_delete_node_beg(UtLinkList* list);
UtLnlNode* UT_get_node_beg(UtLinkList* list);
i32 UT_get_first_entry_ID(UtLinkList* list);
u32 UT_compare_first_entry(UtLinkList* list, u32 now);
u32 UT_modulo_compare(u32 key, u32 now);
void UT_display_lnl(UtLinkList* list);
void UT_free_linklist(UtLinkList* list); // frees the nodes and the list

// Operating-system wrappers. Semaphore time limits run on the monotonic clock.
SSem UT_SemInit(u32 initial);
i32 UT_SemWait(SSem sem, u32 limitMs);
// UT_SemWait(sem, UT_WAIT_FOREVER) for a post expected within microseconds (a DSP answer):
// on a board with more than one processor it first looks for the post for up to spinUs
// without sleeping, so the poster need not wake a sleeper; then it sleeps as UT_SemWait does.
i32 UT_SemWaitSoon(SSem sem, u32 spinUs);
i32 UT_SemPost(SSem sem);
void UT_SemDestroy(SSem sem);
UtMutex UT_MutexInit();
void UT_MutexDestroy(UtMutex m);
i32 UT_MutexLock(UtMutex m);
i32 UT_MutexUnLock(UtMutex m);
UtThread UT_ThreadCreate(UtThreadFn fn, void* arg);
i32 UT_ThreadDetach(UtThread t);
i32 UT_ThreadCancel(UtThread t);
i32 UT_ThreadJoin(UtThread t);
void UT_ThreadTestCancel();
i32 UT_GetTimeOfDay(UtTimeVal* out); // the board's time of day
u32 UT_MonotonicSeconds();           // whole seconds of the monotonic clock
u64 UT_MonotonicUs();                // microseconds of the monotonic clock
bool UT_ManyCpus();                  // more than one processor online
void* UT_calloc(u32 count, u32 size);
i32 UT_IsLittleEndian();
void UT_BtoLl(u32* word);

#endif
