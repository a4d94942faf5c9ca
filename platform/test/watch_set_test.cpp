// The kept watch set: readable slots as bits, and a descriptor number that stands for a file
// opened again is watched anew once its stamp says so.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/watch_set.h"

TEST(WatchSet, ReadableSlotsAndAFileOpenedAgainUnderTheSameNumber)
{
    int a[2], b[2];
    ASSERT_EQ(0, pipe(a));
    ASSERT_EQ(0, pipe(b));
    WatchSet w;
    w.watch(0, a[0], 0);
    w.watch(1, -1, 0); // nothing
    w.watch(2, b[0], 0);
    EXPECT_EQ(0, w.wait(0));
    ASSERT_EQ(1, write(b[1], "x", 1));
    EXPECT_EQ(4, w.wait(1000));
    ASSERT_EQ(1, write(a[1], "x", 1));
    EXPECT_EQ(5, w.wait(1000));
    char c;
    ASSERT_EQ(1, read(a[0], &c, 1));
    ASSERT_EQ(1, read(b[0], &c, 1));
    EXPECT_EQ(0, w.wait(0));

    // Slot 0's file closed and another one opened under its number: with a new stamp the
    // new file is watched.
    int number = a[0];
    close(a[0]);
    close(a[1]);
    int c2[2];
    ASSERT_EQ(0, pipe(c2));
    ASSERT_EQ(number, dup2(c2[0], number));
    if (c2[0] != number)
        close(c2[0]);
    w.watch(0, number, 1);
    ASSERT_EQ(1, write(c2[1], "y", 1));
    EXPECT_EQ(1, w.wait(1000));

    // A slot whose descriptor cannot be watched: no set at all, the caller waits its own way.
    w.watch(3, 987654, 0);
    EXPECT_EQ(-1, w.wait(0));
    w.watch(3, -1, 0);
    EXPECT_EQ(1, w.wait(0));
    close(number);
    close(c2[1]);
    close(b[0]);
    close(b[1]);
}
