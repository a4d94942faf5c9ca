// The intrusive guarded list (per-channel request lists) and the unguarded keyed node list
// (the timer queue, locked by its user).
#include <cstdio>
#include <cstdlib>

#include "vdsp/ut_log.h"
#include "vdsp/ut_util.h"

UtList* UT_CreateList()
{
    UtList* l = static_cast<UtList*>(calloc(1, sizeof(UtList)));
    if (!l) {
        UT_LOG(UT_MOD_UTIL, 4, "Memory couldn't be alloted to linked list");
        return nullptr;
    }
    l->guard = UT_SemInit(1);
    if (!l->guard) {
        UT_ErrorLog(UT_MOD_UTIL, "UT_CreateList : SemInit failed so List can not be created");
        free(l);
        return nullptr;
    }
    return l;
}

// elem must begin with a UtListElem, because its first bytes are used as the link. The list
// allocates nothing, so an element can be in one list at a time through that link and must stay
// alive while it is linked.
void UT_AddToFront(UtList* list, void* elem)
{
    if (!elem) {
        UT_LOG(UT_MOD_UTIL, 4, "Node passed to UT_AddToFront is NULL");
        return;
    }
    if (!list)
        return;
    UtListElem* e = static_cast<UtListElem*>(elem);
    UT_SemWait(list->guard, UT_WAIT_FOREVER);
    // The first element is also the last, so tail must be set here or UT_AddToTail would later
    // take the list for empty at its end and overwrite head.
    if (!list->head) {
        e->next = nullptr;
        list->tail = e;
    } else {
        e->next = list->head;
    }
    list->head = e;
    UT_SemPost(list->guard);
}

void UT_AddToTail(UtList* list, void* elem)
{
    if (!list) {
        UT_ErrorLog(UT_MOD_UTIL, "UT_AddToTail: Adding to null list\n");
        return;
    }
    if (!elem) {
        UT_LOG(UT_MOD_UTIL, 4, "Node passed to UT_AddToTail is NULL");
        return;
    }
    UtListElem* e = static_cast<UtListElem*>(elem);
    UT_SemWait(list->guard, UT_WAIT_FOREVER);
    // The element may carry an old link from earlier use; without this the list would run on past
    // its tail.
    e->next = nullptr;
    if (list->tail)
        list->tail->next = e;
    else
        list->head = e;
    list->tail = e;
    UT_SemPost(list->guard);
}

// Finds the element by address, walking from the head. An element that is not in the list is
// passed over silently.
void UT_RemoveNode(UtList* list, void* elem)
{
    if (!elem) {
        UT_LOG(UT_MOD_UTIL, 4, "Node passed to UT_RemoveNode was NULL");
        return;
    }
    if (!list)
        return;
    UT_SemWait(list->guard, UT_WAIT_FOREVER);
    if (!list->head) {
        UT_LOG(UT_MOD_UTIL, 4, "Linked list is EMPTY");
    } else {
        UtListElem* prev = nullptr;
        for (UtListElem* p = list->head; p; prev = p, p = p->next) {
            if (p != elem)
                continue;
            if (prev)
                prev->next = p->next;
            else
                list->head = p->next;
            // Removing the last element moves tail back to its predecessor, or to null when it was
            // the only one, which is the state UT_AddToTail tests for.
            if (list->tail == p)
                list->tail = prev;
            p->next = nullptr;
            break;
        }
    }
    UT_SemPost(list->guard);
}

// Only looks at the front: the element stays linked, and another thread may remove it once the
// guard is released. A caller that wants to take it must follow up with UT_RemoveNode.
void* UT_GetFrontNode(UtList* list)
{
    if (!list) {
        UT_LOG(UT_MOD_UTIL, 4, "Pointer to linked list is NULL");
        return nullptr;
    }
    UT_SemWait(list->guard, UT_WAIT_FOREVER);
    void* h = list->head;
    UT_SemPost(list->guard);
    if (!h)
        UT_LOG(UT_MOD_UTIL, 4, "Uninitialized link list");
    return h;
}

// A null list counts as empty. The answer holds for the moment of the call only, since the guard
// is released before returning.
i32 UT_IsListEmpty(UtList* list)
{
    if (!list)
        return 1;
    UT_SemWait(list->guard, UT_WAIT_FOREVER);
    i32 e = list->head ? 0 : 1;
    UT_SemPost(list->guard);
    return e;
}

// Frees the list head and its guard but not the elements, which belong to the callers. No thread
// may be using the list.
void UT_DelLinkedList(UtList* list)
{
    if (!list)
        return;
    UT_SemDestroy(list->guard);
    free(list);
}

// Keyed node lists.

UtLinkList* UT_create_linklist() { return static_cast<UtLinkList*>(calloc(1, sizeof(UtLinkList))); }

namespace {

UtLnlNode* newNode(uintptr_t value, u32 key)
{
    UtLnlNode* n = static_cast<UtLnlNode*>(calloc(1, sizeof(UtLnlNode)));
    if (!n) {
        UT_ErrorLog(UT_MOD_UTIL, "Not enough memory");
        return nullptr;
    }
    n->key = key;
    n->value = value;
    return n;
}

// Ascending by key: a key not greater than the first goes first, otherwise behind every
// node with a smaller or equal key.
bool addSorted(UtLinkList* list, uintptr_t value, u32 key)
{
    if (!list)
        return false;
    UtLnlNode* n = newNode(value, key);
    if (!n)
        return false;
    // With keys 10, 20, 30, a new 20 goes between the old 20 and 30, while a new 10 goes in front
    // of the old 10. Keys are compared as plain numbers here, without regard to a counter
    // wrapping.
    if (!list->first || key <= list->first->key) {
        n->next = list->first;
        list->first = n;
        if (!list->last)
            list->last = n;
    } else {
        UtLnlNode* p = list->first;
        while (p->next && p->next->key <= key)
            p = p->next;
        n->next = p->next;
        p->next = n;
        // Appending behind the last node moves last along, which UT_add_node_end relies on.
        if (list->last == p)
            list->last = n;
    }
    list->count++;
    return true;
}

} // namespace

// Puts the node first whatever its key, so it keeps a sorted list in order only if the key is not
// greater than the first one. Returns 0, or 255 for a null list or no memory.
i32 UT_add_node_beg(UtLinkList* list, uintptr_t value, u32 key)
{
    if (!list) {
        UT_ErrorLog(UT_MOD_UTIL, "Not enough memory");
        return 255;
    }
    UtLnlNode* n = newNode(value, key);
    if (!n)
        return 255;
    n->next = list->first;
    list->first = n;
    if (!list->last)
        list->last = n;
    list->count++;
    return 0;
}

// Appends in constant time through last, without looking at the key order.
i32 UT_add_node_end(UtLinkList* list, uintptr_t value, u32 key)
{
    if (!list) {
        UT_ErrorLog(UT_MOD_UTIL, "Not enough memory");
        return 255;
    }
    UtLnlNode* n = newNode(value, key);
    if (!n)
        return 255;
    if (list->last)
        list->last->next = n;
    else
        list->first = n;
    list->last = n;
    list->count++;
    return 0;
}

i32 UT_add_node_sorted(UtLinkList* list, uintptr_t value, u32 key) { return addSorted(list, value, key) ? 0 : 255; }

// Same insertion as UT_add_node_sorted; only the failure value differs, -1 in place of 255.
i32 UT_add_node_sorted_timer(UtLinkList* list, uintptr_t value, u32 key)
{
    return addSorted(list, value, key) ? 0 : -1;
}

// Removes and frees the first node holding value, and returns that value. 0 means not found, so a
// stored 0 cannot be told apart from a miss.
uintptr_t UT_delete_node(UtLinkList* list, uintptr_t value)
{
    if (!list || !list->first) {
        UT_LOG(UT_MOD_UTIL, 4, "UT_delete_node: Link LIST EMPTY!!!\n");
        return 0;
    }
    UtLnlNode* prev = nullptr;
    for (UtLnlNode* p = list->first; p; prev = p, p = p->next) {
        if (p->value != value)
            continue;
        if (prev)
            prev->next = p->next;
        else
            list->first = p->next;
        if (list->last == p)
            list->last = prev;
        list->count--;
        free(p);
        return value;
    }
    return 0;
}

uintptr_t UT_delete_node_beg(UtLinkList* list)
{
    if (!list || !list->first) {
        UT_LOG(UT_MOD_UTIL, 4, "UT_delete_node_beg:Link LIST EMPTY!!!");
        return 0;
    }
    UtLnlNode* n = list->first;
    list->first = n->next;
    // Taking the only node must clear last too, or the next append would write through a freed
    // node.
    if (!list->first)
        list->last = nullptr;
    list->count--;
    // The value is copied out before the node is freed. An empty list also returns 0, so callers
    // that store 0 must test for emptiness first.
    uintptr_t v = n->value;
    free(n);
    return v;
}

// The node stays in the list, which still owns it; the pointer is valid until that node is
// deleted.
UtLnlNode* UT_get_node_beg(UtLinkList* list)
{
    if (!list) {
        UT_ErrorLog(UT_MOD_UTIL, "Linklist not initialise");
        return nullptr;
    }
    return list->first;
}

i32 UT_get_first_entry_ID(UtLinkList* list)
{
    if (!list || !list->first) {
        UT_ErrorLog(UT_MOD_UTIL, "Linklist not initialise");
        return -1;
    }
    return (i32)list->first->key;
}

// Returns 0 when key lies before now and 2 otherwise. For example, key 0xFFFFFFF0 with now 5 gives
// 0 through the wrap rule, and key 200 with now 150 gives 2.
u32 UT_modulo_compare(u32 key, u32 now)
{
    // A key taken just before the counter wrapped is due once it has wrapped.
    if (now <= 99 && key >= 0xFFFFFFFFu - 99)
        return 0;
    return key < now ? 0 : 2;
}

u32 UT_compare_first_entry(UtLinkList* list, u32 now)
{
    if (!list || !list->first)
        return 255;
    // Equality is tested first because UT_modulo_compare would answer 2 for it. The results are
    // thus 0 for a first key that has passed, 1 for one due exactly now, 2 for one still ahead and
    // 255 for no entry.
    if (list->first->key == now)
        return 1;
    return UT_modulo_compare(list->first->key, now);
}

void UT_display_lnl(UtLinkList* list)
{
    if (!list)
        return;
    for (UtLnlNode* p = list->first; p; p = p->next)
        printf("%u \n", p->key);
}

// Frees every node and the list itself; the values are dropped without being freed.
void UT_free_linklist(UtLinkList* list)
{
    if (!list)
        return;
    while (list->first)
        UT_delete_node_beg(list);
    free(list);
}
