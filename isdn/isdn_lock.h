// Serialisation of the ISDN stack.
//
// Layer 3 runs in its own thread and is also entered from the main thread (commands of the
// main board, forced releases) and, for displays, from the console and web threads. All of
// these hold L3_LOCK for one whole step: one pass step of the layer 3 thread (one record
// from layer 2, one timer scan), one main-thread entry, one display. The lock is recursive,
// because a step may re-enter layer 3 (a saved message sent on the link's confirmation).
//
// Below it, the mail queues, the fixed rings and the timer pools take leaf locks of their
// own for each single operation; a leaf lock is never held while another lock is taken, so
// the order is always L3_LOCK, then at most one leaf lock.
//
// Layers 1 and 2 each run in one thread; their cross entries go through the rings and
// leaf-locked calls above, except the layer 2 transmit slots of a line: layer 1 resets them
// from its own thread, so that reset and every build-and-send of a frame hold the line's
// slot lock (layer2.cpp). Like L3_LOCK it is taken before any leaf lock, never inside one,
// and the two are never held together.
#ifndef VEXA_ISDN_ISDN_LOCK_H
#define VEXA_ISDN_ISDN_LOCK_H

#include <mutex>

std::recursive_mutex& L3_Lock();

// Holds the layer 3 lock for one step.
class L3Guard {
public:
    L3Guard() : lock_(L3_Lock()) {}

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

#endif
