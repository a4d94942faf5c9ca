// The utility layer's containers and wrappers: tree, list, sorted array, keyed node list,
// semaphores with limits and threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vdsp/ut_log.h"
#include "vdsp/ut_util.h"

namespace {

// Data for the containers is a number dressed as a pointer and is never dereferenced. Tags begin
// at 1, since tag(0) would look like the null of a failed search.
void* tag(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Walks a subtree: its height, checking order and balance on the way.
int check(const UtAvlNode* n, i64 lo, i64 hi, bool& ok)
{
    if (!n)
        return 0;
    // The limits are 64-bit because key - 1 for key 0, or key + 1 for the largest u32, would wrap
    // in 32 bits. They exclude the parent's key, so a duplicate below it fails too. ok is only
    // ever cleared, so the caller must start it at true.
    if ((i64)n->key < lo || (i64)n->key > hi)
        ok = false;
    int l = check(n->left, lo, (i64)n->key - 1, ok);
    int r = check(n->right, (i64)n->key + 1, hi, ok);
    if (r - l != n->balance || n->balance < -1 || n->balance > 1)
        ok = false;
    return 1 + (l > r ? l : r);
}

} // namespace

TEST(UtAvlTree, DuplicateKeysAreRefusedAndSearchKeepsTheFirstData)
{
    UtAvlTree* t = UT_CreateAVLTree();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, UT_AddToAVLTree(t, 5, tag(1)));
    EXPECT_EQ(-1, UT_AddToAVLTree(t, 5, tag(2)));
    EXPECT_EQ(tag(1), UT_SearchInAVLTree(t, 5));
    EXPECT_EQ(1u, UT_AVLTreeHeight(t));
    EXPECT_EQ(-1, UT_AddToAVLTree(nullptr, 1, tag(1)));
    EXPECT_EQ(nullptr, UT_SearchInAVLTree(nullptr, 1));

    UT_RemFromAVLTree(t, 6); // absent: unchanged
    EXPECT_EQ(tag(1), UT_SearchInAVLTree(t, 5));
    UT_RemFromAVLTree(t, 5); // the only node
    EXPECT_EQ(nullptr, t->root);
    EXPECT_EQ(nullptr, UT_SearchInAVLTree(t, 5));
    UT_DeleteAVLTree(t);
}

TEST(UtAvlTree, StaysBalancedThroughAscendingInsertsAndMixedRemovals)
{
    UtAvlTree* t = UT_CreateAVLTree();
    ASSERT_NE(nullptr, t);
    for (u32 k = 1; k <= 1000; k++)
        ASSERT_EQ(0, UT_AddToAVLTree(t, k, tag(k)));
    // Ascending keys would make an unbalanced tree 1000 levels deep. The bound is 1.44 * 9.97,
    // about 14.35, so at most 14 levels pass.
    EXPECT_LE((double)UT_AVLTreeHeight(t), 1.44 * std::log2(1000.0));
    for (u32 k = 1; k <= 1000; k++)
        ASSERT_EQ(tag(k), UT_SearchInAVLTree(t, k)) << k;
    bool ok = true;
    check(t->root, 0, UINT32_MAX, ok);
    EXPECT_TRUE(ok);

    // Remove every third key (nodes with two children, leaves and inner ones alike).
    for (u32 k = 3; k <= 1000; k += 3)
        UT_RemFromAVLTree(t, k);
    check(t->root, 0, UINT32_MAX, ok);
    EXPECT_TRUE(ok);
    for (u32 k = 1; k <= 1000; k++)
        EXPECT_EQ(k % 3 ? tag(k) : nullptr, UT_SearchInAVLTree(t, k)) << k;
    // A pseudo-random order of removals and inserts keeps it balanced too.
    u32 x = 12345;
    for (int i = 0; i < 3000; i++) {
        x = x * 1103515245u + 12345u;
        // Keys fall in 1 to 1200 and each draw toggles its key, so inserts and removals mix. The
        // low 8 bits are dropped because they repeat soonest in such a generator; the fixed start
        // value makes a failure repeatable.
        u32 k = (x >> 8) % 1200 + 1;
        if (UT_SearchInAVLTree(t, k))
            UT_RemFromAVLTree(t, k);
        else
            UT_AddToAVLTree(t, k, tag(k));
    }
    check(t->root, 0, UINT32_MAX, ok);
    EXPECT_TRUE(ok);
    UT_DeleteAVLTree(t);
}

TEST(UtList, HeadTailAndRemovalKeepTheListRight)
{
    // link is the first member, so an element's address is also its link's, which is what the list
    // stores. The elements live on the stack and are taken out before the list is deleted.
    struct Elem {
        UtListElem link;
        int v;
    } a{{nullptr}, 1}, b{{nullptr}, 2}, c{{nullptr}, 3}, stranger{{nullptr}, 4};
    UtList* l = UT_CreateList();
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(1, UT_IsListEmpty(l));
    EXPECT_EQ(1, UT_IsListEmpty(nullptr));
    a.link.next = &c.link; // stale link: the tail's is cleared
    UT_AddToTail(l, &a);
    EXPECT_EQ(&a.link, l->head);
    EXPECT_EQ(&a.link, l->tail);
    EXPECT_EQ(nullptr, a.link.next);
    UT_AddToTail(l, &b);
    UT_AddToFront(l, &c);
    EXPECT_EQ(&c, UT_GetFrontNode(l));
    UT_RemoveNode(l, &stranger); // not in the list
    EXPECT_EQ(&b.link, l->tail);
    UT_RemoveNode(l, &b); // the tail: its predecessor becomes the tail
    EXPECT_EQ(&a.link, l->tail);
    EXPECT_EQ(nullptr, a.link.next);
    UT_RemoveNode(l, &c);
    UT_RemoveNode(l, &a);
    EXPECT_EQ(1, UT_IsListEmpty(l));
    EXPECT_EQ(nullptr, l->tail);
    EXPECT_EQ(nullptr, UT_GetFrontNode(l));
    UT_DelLinkedList(l);
}

TEST(UtSortedArray, CapacityRemovalAndSearch)
{
    UtSortedArray* a = UT_CreateSortedArray(2);
    ASSERT_NE(nullptr, a);
    // Added as 7 and then 3, but kept by key, so 3 takes entry 0; once it is removed, 7 moves down
    // into its place.
    UtSaEntry p7{7, 70}, p3{3, 30}, p9{9, 90};
    EXPECT_EQ(0, UT_AddElement(a, &p7));
    EXPECT_EQ(0, UT_AddElement(a, &p3));
    EXPECT_EQ(-1, UT_AddElement(a, &p9));
    EXPECT_EQ(3u, a->entries[0].key);
    ASSERT_NE(nullptr, UT_SearchElement(7, a));
    EXPECT_EQ(70u, UT_SearchElement(7, a)->value);
    EXPECT_EQ(0, UT_RemElement(a, &p3));
    EXPECT_EQ(nullptr, UT_SearchElement(3, a));
    EXPECT_EQ(7u, a->entries[0].key);
    EXPECT_EQ(1u, a->count);
    // An absent key: -1, and the guard is free again.
    EXPECT_EQ(-1, UT_RemElement(a, &p3));
    EXPECT_EQ(0, UT_AddElement(a, &p9));
    EXPECT_EQ(90u, UT_SearchElement(9, a)->value);
    EXPECT_EQ(-1, UT_AddElement(nullptr, &p9));
    UT_DeleteSortedArray(a);
}

TEST(UtLinkList, SortedInsertionOrderAndDeletion)
{
    UtLinkList* l = UT_create_linklist();
    ASSERT_NE(nullptr, l);
    // value, key: equal keys go behind the ones already there, except before the first.
    const u32 rows[][2] = {{1, 5}, {2, 3}, {3, 5}, {4, 3}, {5, 9}, {6, 1}};
    // 2 goes before 1, 3 behind 1, 4 to the front, 5 to the end and 6 to the front.
    for (const auto& r : rows)
        ASSERT_EQ(0, UT_add_node_sorted(l, r[0], r[1]));
    std::vector<uintptr_t> order;
    for (UtLnlNode* n = UT_get_node_beg(l); n; n = n->next)
        order.push_back(n->value);
    // 4 (key 3) goes first: a key not greater than the first node's.
    EXPECT_EQ((std::vector<uintptr_t>{6, 4, 2, 1, 3, 5}), order);
    // The ID is the first node's key, 1, not its value, 6. Deletion below goes by value, as no
    // node has key 2, and returns 0 when nothing matches.
    EXPECT_EQ(1, UT_get_first_entry_ID(l));
    EXPECT_EQ(2u, UT_delete_node(l, 2));
    EXPECT_EQ(0u, UT_delete_node(l, 42));
    EXPECT_EQ(6u, UT_delete_node_beg(l));
    EXPECT_EQ(4u, l->count);
    EXPECT_EQ(5u, l->last->value);
    EXPECT_EQ(255, UT_add_node_end(nullptr, 1, 1));
    EXPECT_EQ(-1, UT_add_node_sorted_timer(nullptr, 1, 1));
    EXPECT_EQ(-1, UT_get_first_entry_ID(nullptr));
    EXPECT_EQ(255u, UT_compare_first_entry(nullptr, 0));
    UT_free_linklist(l);
}

TEST(UtLinkList, ModuloCompareAcrossTheWrap)
{
    // 0 means due, 2 not yet. A key below now is due; so is one from 0xFFFFFF9C upward while now
    // is below 100. This is not a plain modulo distance: 0xFFFFFF9C at 99 is 199 apart and due,
    // 0xFFFFFFF0 at 100 is only 116 apart and not.
    const struct {
        u32 key, now, expect;
    } rows[] = {
        {0xFFFFFFF0u, 5, 0}, // taken just before the wrap: due
        {10, 5, 2},          {4, 5, 0}, {5, 5, 2}, {0xFFFFFF9Cu, 99, 0}, {0xFFFFFF9Bu, 99, 2}, {0xFFFFFFF0u, 100, 2},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.expect, UT_modulo_compare(r.key, r.now)) << r.key << " at " << r.now;
    UtLinkList* l = UT_create_linklist();
    UT_add_node_end(l, 1, 7);
    // An equal key gives 1 here, where UT_modulo_compare gives 2.
    EXPECT_EQ(1u, UT_compare_first_entry(l, 7));
    EXPECT_EQ(0u, UT_compare_first_entry(l, 8));
    EXPECT_EQ(2u, UT_compare_first_entry(l, 6));
    UT_free_linklist(l);
}

TEST(UtOsw, SemaphoreLimitsAndWaitsWithoutLimit)
{
    SSem s = UT_SemInit(0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(-1, UT_SemWait(s, 200)); // nobody posts
    // The post may come before or after the wait begins; the semaphore counts it either way.
    std::thread poster([s] { UT_SemPost(s); });
    EXPECT_EQ(0, UT_SemWait(s, UT_WAIT_FOREVER));
    poster.join();
    EXPECT_EQ(0, UT_SemPost(s));
    EXPECT_EQ(0, UT_SemWait(s, 1999)); // a limit that carries milliseconds into seconds
    EXPECT_EQ(-1, UT_SemWait(nullptr, 1));
    EXPECT_EQ(-1, UT_SemPost(nullptr));
    UT_SemDestroy(s);
}

TEST(UtOsw, ThreadsMutexesAndWords)
{
    UtMutex m = UT_MutexInit();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, UT_MutexLock(m));
    EXPECT_EQ(0, UT_MutexUnLock(m));
    EXPECT_EQ(-1, UT_MutexLock(nullptr));
    UT_MutexDestroy(m);
    // UT_MutexDestroy leaves the handle's memory to the caller, as UT_ThreadJoin does with the
    // thread's below.
    free(m);

    // Static, so that the lambda needs no capture and converts to a function pointer. ran may be
    // read only after the join.
    static int ran = 0;
    static int seven = 7;
    UtThread t = UT_ThreadCreate(
        [](void* a) -> void* {
            ran = *static_cast<int*>(a);
            return nullptr;
        },
        &seven);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, UT_ThreadJoin(t));
    EXPECT_EQ(7, ran);
    free(t);
    EXPECT_EQ(nullptr, UT_ThreadCreate(nullptr, nullptr));
    EXPECT_EQ(-1, UT_ThreadJoin(nullptr));

    EXPECT_EQ(1, UT_IsLittleEndian());
    u32 w = 0x11223344;
    UT_BtoLl(&w); // nothing on a little-endian host
    EXPECT_EQ(0x11223344u, w);
    UtTimeVal tv;
    EXPECT_EQ(0, UT_GetTimeOfDay(&tv));
    // The clock is read in whole microseconds, so the nanoseconds are a multiple of 1000.
    EXPECT_EQ(0u, tv.nanoseconds % 1000);
}
