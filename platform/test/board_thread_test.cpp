// Thread start: the body runs with its argument, on a stack of the size asked for.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/board_thread.h"

namespace {

// Starts threads through brd_thread_create and lets body report back: it stores its own stack size
// and a 7 in the Seen object it was given and returns that pointer, and the test looks at all
// three after pthread_join.
struct Seen {
    std::atomic<int> arg{0};
    size_t stack = 0;
};

void* body(void* p)
{
    Seen* s = static_cast<Seen*>(p);
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &s->stack);
        pthread_attr_destroy(&a);
    }
    s->arg = 7;
    return p;
}

TEST(BoardThread, BodyRunsWithItsArgumentAndStack)
{
    struct Row {
        const char* name;
        size_t stackBytes;
    } rows[] = {{"named", 262144}, {nullptr, 0}};
    for (const Row& r : rows) {
        Seen seen;
        pthread_t tid;
        ASSERT_EQ(0, brd_thread_create(&tid, r.name, 0, r.stackBytes, body, &seen));
        void* ret = nullptr;
        ASSERT_EQ(0, pthread_join(tid, &ret));
        EXPECT_EQ(&seen, ret);
        EXPECT_EQ(7, seen.arg.load());
        // A size of 0 asks for no particular stack, so there is nothing to compare; otherwise the
        // thread may get more than requested.
        if (r.stackBytes != 0) {
            EXPECT_GE(seen.stack, r.stackBytes);
        }
    }
}

TEST(BoardThread, MissingBodyIsRefused)
{
    pthread_t tid;
    EXPECT_EQ(-1, brd_thread_create(&tid, "x", 0, 0, nullptr, nullptr));
    EXPECT_EQ(-1, brd_thread_create(nullptr, "x", 0, 0, body, nullptr));
}

} // namespace
