// The library's balanced tree keyed by a u32 (connections, conferences, the application's
// outstanding requests). Every operation holds the tree's guard for its whole duration.
#include <cstdlib>

#include "vdsp/ut_log.h"
#include "vdsp/ut_util.h"

namespace {

// Restores balance where p is two levels higher on the left, and writes the new top into p, which
// is the parent's own link or the tree's root. When l leans left, one rotation does it: adding 30,
// 20, 10 makes 20 the top over 10 and 30.
void rotateLeftHeavy(UtAvlNode*& p)
{
    UtAvlNode* l = p->left;
    if (l->balance == -1) {
        p->left = l->right;
        l->right = p;
        p->balance = 0;
        l->balance = 0;
        p = l;
        return;
    }
    // Here l leans right, so its right child g must become the top; lifting l would only move the
    // excess to the other side. Adding 30, 10, 20 gives g = 20 over 10 and 30.
    UtAvlNode* g = l->right;
    l->right = g->left;
    p->left = g->right;
    g->left = l;
    g->right = p;
    // g's two subtrees are shared out, the left one to l and the right one to p. Whichever
    // receives the lower one ends up leaning away from g, so both balances must be derived before
    // g's own is cleared.
    l->balance = g->balance == 1 ? -1 : 0;
    p->balance = g->balance == -1 ? 1 : 0;
    g->balance = 0;
    p = g;
}

// Mirror of rotateLeftHeavy for a p that is two levels higher on the right. The case of r->balance
// == 0 arises only in removal, and leftShrunk handles it before calling here.
void rotateRightHeavy(UtAvlNode*& p)
{
    UtAvlNode* r = p->right;
    if (r->balance == 1) {
        p->right = r->left;
        r->left = p;
        p->balance = 0;
        r->balance = 0;
        p = r;
        return;
    }
    UtAvlNode* g = r->left;
    r->left = g->right;
    p->right = g->left;
    g->left = p;
    g->right = r;
    p->balance = g->balance == 1 ? -1 : 0;
    r->balance = g->balance == -1 ? 1 : 0;
    g->balance = 0;
    p = g;
}

// false when no node could be allocated.
bool insert(UtAvlTree* t, UtAvlNode*& p, u32 key, void* data, bool& grew)
{
    // An empty link is the place for the new leaf. Since p refers to the parent's link, assigning
    // it attaches the node, and grew tells the callers on the way back up that this side became
    // one higher.
    if (!p) {
        p = static_cast<UtAvlNode*>(calloc(1, sizeof(UtAvlNode)));
        if (!p)
            return false;
        p->key = key;
        p->data = data;
        grew = true;
        return true;
    }
    if (t->cmp(p->key, key) > 0) {
        if (!insert(t, p->left, key, data, grew))
            return false;
        if (grew) {
            // balance is the right height minus the left height. Reaching 0 means the lower side
            // caught up and the subtree kept its height, so the ancestors need no change; at -1 it
            // grew and grew stays true; at -2 the rotation brings back the height from before the
            // insertion.
            p->balance--;
            if (p->balance == 0)
                grew = false;
            else if (p->balance == -2) {
                rotateLeftHeavy(p);
                grew = false;
            }
        }
    } else {
        if (!insert(t, p->right, key, data, grew))
            return false;
        if (grew) {
            p->balance++;
            if (p->balance == 0)
                grew = false;
            else if (p->balance == 2) {
                rotateRightHeavy(p);
                grew = false;
            }
        }
    }
    return true;
}

// The left subtree of p became one lower.
void leftShrunk(UtAvlNode*& p, bool& shrunk)
{
    // Three outcomes: 0 means the higher side came down, so shrunk stays true for the parent; 1
    // means the right side still sets the height, so the parent sees no change; 2 needs a
    // rotation.
    p->balance++;
    if (p->balance == 1) {
        shrunk = false;
    } else if (p->balance == 2) {
        UtAvlNode* r = p->right;
        // With r balanced, a single rotation leaves the subtree as high as before the removal, so
        // the climb stops. rotateRightHeavy would take its double-rotation branch for this case
        // and set the wrong balances.
        if (r->balance == 0) {
            p->right = r->left;
            r->left = p;
            p->balance = 1;
            r->balance = -1;
            p = r;
            shrunk = false;
        } else {
            rotateRightHeavy(p);
            shrunk = true;
        }
    }
}

// Mirror of leftShrunk: the right subtree of p became one lower.
void rightShrunk(UtAvlNode*& p, bool& shrunk)
{
    p->balance--;
    if (p->balance == -1) {
        shrunk = false;
    } else if (p->balance == -2) {
        UtAvlNode* l = p->left;
        if (l->balance == 0) {
            p->left = l->right;
            l->right = p;
            p->balance = -1;
            l->balance = 1;
            p = l;
            shrunk = false;
        } else {
            rotateLeftHeavy(p);
            shrunk = true;
        }
    }
}

// Unlinks the smallest node below p and returns it without freeing it, rebalancing each level on
// the way back. p must not be null. The smallest node has no left child, so its right child can
// take its place.
UtAvlNode* detachMin(UtAvlNode*& p, bool& shrunk)
{
    if (!p->left) {
        UtAvlNode* m = p;
        p = p->right;
        shrunk = true;
        return m;
    }
    UtAvlNode* m = detachMin(p->left, shrunk);
    if (shrunk)
        leftShrunk(p, shrunk);
    return m;
}

// Mirror of detachMin for the largest node, whose left child takes its place.
UtAvlNode* detachMax(UtAvlNode*& p, bool& shrunk)
{
    if (!p->right) {
        UtAvlNode* m = p;
        p = p->left;
        shrunk = true;
        return m;
    }
    UtAvlNode* m = detachMax(p->right, shrunk);
    if (shrunk)
        rightShrunk(p, shrunk);
    return m;
}

// Returns false when the key is absent, leaving the tree unchanged. On success shrunk tells the
// caller whether this subtree became one lower.
bool remove(UtAvlTree* t, UtAvlNode*& p, u32 key, bool& shrunk)
{
    if (!p)
        return false;
    i32 c = t->cmp(p->key, key);
    if (c > 0) {
        if (!remove(t, p->left, key, shrunk))
            return false;
        if (shrunk)
            leftShrunk(p, shrunk);
        return true;
    }
    if (c < 0) {
        if (!remove(t, p->right, key, shrunk))
            return false;
        if (shrunk)
            rightShrunk(p, shrunk);
        return true;
    }
    UtAvlNode* gone = p;
    // With at most one child, that child, or null, moves up into the link.
    if (!p->left || !p->right) {
        p = p->left ? p->left : p->right;
        shrunk = true;
    } else if (p->balance >= 0) {
        // The replacement comes from the side that is at least as high, so losing a level there
        // cannot push the balance to 2 or -2 at this node. m takes over p's links only after the
        // detach, because rebalancing may have changed the top of that side.
        bool s = false;
        UtAvlNode* m = detachMin(p->right, s);
        m->left = p->left;
        m->right = p->right;
        m->balance = p->balance;
        p = m;
        shrunk = s; // the neighbour's side shrank: so may this subtree
        if (s)
            rightShrunk(p, shrunk);
    } else {
        bool s = false;
        UtAvlNode* m = detachMax(p->left, s);
        m->left = p->left;
        m->right = p->right;
        m->balance = p->balance;
        p = m;
        shrunk = s; // the neighbour's side shrank: so may this subtree
        if (s)
            leftShrunk(p, shrunk);
    }
    free(gone);
    return true;
}

// Recurses into left subtrees only and loops along the right links; the right link is read before
// its node is freed. The data pointers are not followed.
void freeAll(UtAvlNode* p)
{
    while (p) {
        freeAll(p->left);
        UtAvlNode* r = p->right;
        free(p);
        p = r;
    }
}

// Measures by visiting every node, independently of the balance fields.
u32 height(const UtAvlNode* p)
{
    if (!p)
        return 0;
    u32 l = height(p->left), r = height(p->right);
    return 1 + (l > r ? l : r);
}

UtAvlNode* find(UtAvlTree* t, u32 key)
{
    UtAvlNode* p = t->root;
    while (p) {
        i32 c = t->cmp(p->key, key);
        if (c == 0)
            return p;
        p = c > 0 ? p->left : p->right;
    }
    return nullptr;
}

} // namespace

// Positive sends the search left, negative right: node 7 against probe 5 gives 2, so 5 lies to the
// left. The sign of the wrapped difference matches the numeric order only for keys less than 2^31
// apart.
i32 AVL_Cmpint(u32 nodeKey, u32 probeKey) { return (i32)(nodeKey - probeKey); }

UtAvlTree* UT_CreateAVLTree()
{
    UtAvlTree* t = static_cast<UtAvlTree*>(calloc(1, sizeof(UtAvlTree)));
    if (!t)
        return nullptr;
    t->cmp = AVL_Cmpint;
    // A count of 1 makes the semaphore a lock. It is not recursive: a thread that holds it would
    // block forever on entering another operation of the same tree.
    t->guard = UT_SemInit(1);
    if (!t->guard) {
        UT_ErrorLog(UT_MOD_UTIL, "UT_CreateAVLTree : SemInit failed so tree can not be created");
        free(t);
        return nullptr;
    }
    return t;
}

// Returns -1 for a null tree, a key already present or a failed allocation. The lookup and the
// insertion share one hold of the guard, so two threads cannot both add the same key; insert
// itself would accept a duplicate.
i32 UT_AddToAVLTree(UtAvlTree* tree, u32 key, void* data)
{
    if (!tree)
        return -1;
    UT_SemWait(tree->guard, UT_WAIT_FOREVER);
    i32 rc = 0;
    if (find(tree, key)) {
        UT_LOG(UT_MOD_UTIL, 4, "The key =% d is already present in the AVL Tree\n", (int)key);
        rc = -1;
    } else {
        bool grew = false;
        // An allocation can only fail at the leaf, before anything changed.
        if (!insert(tree, tree->root, key, data, grew))
            rc = -1;
    }
    UT_SemPost(tree->guard);
    return rc;
}

void UT_RemFromAVLTree(UtAvlTree* tree, u32 key)
{
    if (!tree) {
        UT_LOG(UT_MOD_UTIL, 4, "Tree Pointer passed is invalid\n");
        return;
    }
    UT_SemWait(tree->guard, UT_WAIT_FOREVER);
    bool shrunk = false;
    if (!remove(tree, tree->root, key, shrunk))
        UT_LOG(UT_MOD_UTIL, 4, "The key =% d is not present in the AVL Tree.\n", (int)key);
    UT_SemPost(tree->guard);
}

// Null means either that the key is absent or that null was stored under it. The guard covers the
// lookup only, so the lifetime of the returned object is up to the callers.
void* UT_SearchInAVLTree(UtAvlTree* tree, u32 key)
{
    if (!tree) {
        UT_LOG(UT_MOD_UTIL, 4, "Tree Pointer passed is invalid\n");
        return nullptr;
    }
    UT_SemWait(tree->guard, UT_WAIT_FOREVER);
    UtAvlNode* n = find(tree, key);
    void* d = n ? n->data : nullptr;
    UT_SemPost(tree->guard);
    return d;
}

void UT_DeleteAVLTree(UtAvlTree* tree)
{
    if (!tree) {
        UT_LOG(UT_MOD_UTIL, 4, "The pointer of AVL tree passed to free memoryis NULL");
        return;
    }
    // Waits for a running operation to finish, but no thread may start another one: the guard and
    // the tree are gone on return. The stored data stays with its owner.
    UT_SemWait(tree->guard, UT_WAIT_FOREVER);
    freeAll(tree->root);
    tree->root = nullptr;
    UT_SemPost(tree->guard);
    UT_SemDestroy(tree->guard);
    free(tree);
}

u32 UT_AVLTreeHeight(UtAvlTree* tree)
{
    if (!tree)
        return 0;
    UT_SemWait(tree->guard, UT_WAIT_FOREVER);
    u32 h = height(tree->root);
    UT_SemPost(tree->guard);
    return h;
}
