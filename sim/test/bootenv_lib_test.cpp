// The boot-environment and registry library against the board's drivers (in this process).
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bootenv.h"
#include "platform/eth_registry.h"
#include "sim/sim_ctl_srv.h"
#include "sim_test_fixture.h"

namespace {

// Runs one control-socket command in this process and returns its reply text, so that a test can
// check what the board holds without going through the library call under test.
std::string ctl(const char* cmd)
{
    char reply[4096];
    sim_ctl_execute(cmd, reply, sizeof reply);
    return reply;
}

class BootEnvLib : public ::testing::Test {
protected:
    // Runs once before the first test, so the tests share one board: a variable, sector or
    // registry entry that a test leaves behind is still there for the next one.
    static void SetUpTestSuite() { sim_test_board_up(); }
};

TEST_F(BootEnvLib, VariablesByNameAndPosition)
{
    // The name buffer works both ways: at position -1 it holds the name to look up, from 0 up the
    // call writes the found name into it.
    char name[256] = "board_version", value[256] = "junk";
    EXPECT_EQ(0, getbootenv(name, value, -1));
    EXPECT_STRNE("", value);
    std::strcpy(name, "unchanged");
    EXPECT_EQ(0, getbootenv(name, value, 0));
    EXPECT_STREQ("bootcmd", name);

    EXPECT_EQ(0, setbootenv("CSP_sdram_base", "0x01000000"));
    std::strcpy(name, "CSP_sdram_base");
    EXPECT_EQ(0, getbootenv(name, value, -1));
    EXPECT_STREQ("0x01000000", value);
    EXPECT_EQ(0, setbootenv("CSP_sdram_base", "0x02000000"));
    EXPECT_EQ(0, getbootenv(name, value, -1));
    EXPECT_STREQ("0x02000000", value);

    // Walking the positions ends in a refusal; every name comes once.
    std::set<std::string> seen;
    // The names go into a set, so a repeated one fails the insert. The limit of 100 ends the test
    // if the refusal never comes.
    for (int i = 0;; i++) {
        char n[256] = "", v[256];
        int rc = getbootenv(n, v, i);
        if (rc != 0) {
            EXPECT_EQ(-3, rc);
            EXPECT_STREQ("", v);
            break;
        }
        EXPECT_TRUE(seen.insert(n).second) << n;
        ASSERT_LT(i, 100);
    }
    EXPECT_EQ(1u, seen.count("CSP_sdram_base"));
}

TEST_F(BootEnvLib, RefusalsAndBadArguments)
{
    // The value starts as "junk" so that the empty string after the refusal must come from the
    // call.
    char name[256] = "no_such_variable", value[256] = "junk";
    EXPECT_EQ(-3, getbootenv(name, value, -1));
    EXPECT_STREQ("", value);
    EXPECT_EQ(-1, getbootenv(nullptr, value, -1));
    EXPECT_EQ(-1, getbootenv(name, nullptr, -1));
    EXPECT_EQ(-1, setbootenv("", "x"));
    EXPECT_EQ(-1, setbootenv(nullptr, "x"));
    EXPECT_EQ(-1, setbootenv("x", nullptr));
    // The environment stores "name=value" strings, so a name with '=' in it could not be told from
    // its value.
    EXPECT_EQ(-3, setbootenv("a=b", "x"));
    std::string longName(300, 'n');
    EXPECT_EQ(-3, setbootenv(longName.c_str(), "x"));
    // The longest value is 255 characters, which with the terminator fills a 256-byte buffer; 256
    // are refused, not cut.
    EXPECT_EQ(-3, setbootenv("x", std::string(256, 'v').c_str()));
    EXPECT_EQ(0, setbootenv("x", std::string(255, 'v').c_str()));
}

TEST_F(BootEnvLib, FlashSectors)
{
    EXPECT_EQ(0x10000, getflashsectorsize(0));
    EXPECT_EQ(-2, getflashsectorsize(64));
    EXPECT_EQ(-2, getflashsectorsize(-1));
    int envSector = getflashsectorenv();
    EXPECT_GE(envSector, 0);

    std::vector<unsigned char> out(0x10000), in(0x10000, 0);
    // The pattern runs 3, 10, 17 and so on modulo 256; 7 is odd, so each run of 256 octets holds
    // every octet value once.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (unsigned char)(i * 7 + 3);
    EXPECT_EQ(0x10000, setflashsectordata(9, 0x10000, out.data()));
    EXPECT_EQ(0x10000, getflashsectordata(9, 0x10000, in.data()));
    EXPECT_EQ(out, in);
    EXPECT_EQ(100, getflashsectordata(9, 100, in.data()));
    // A sector out of range gives -1 when writing but -2 when reading.
    EXPECT_EQ(-1, setflashsectordata(64, 16, out.data()));
    EXPECT_EQ(-1, setflashsectordata(9, -1, out.data()));
    EXPECT_EQ(-2, getflashsectordata(99, 16, in.data()));

    unsigned char regs[BOOTENV_EMACREG_SIZE];
    EXPECT_EQ(0, getemacreg(regs));
    EXPECT_EQ(-1, getemacreg(nullptr));
}

TEST_F(BootEnvLib, AnEnvironmentWrittenThroughItsSectorIsRead)
{
    // A board without "board_version": its environment sector as the boot loader keeps it.
    int sector = getflashsectorenv();
    std::vector<unsigned char> sec(0x10000, 0);
    // The written \0 and the literal's own terminator make two zeros in a row: an empty string
    // that ends the list. sizeof counts both.
    const char vars[] = "bootcmd=run it\0ipaddr=10.1.2.3\0";
    std::memcpy(&sec[4], vars, sizeof vars);
    // The checksum covers the 65532 octets after its own four, zero padding included, so it must
    // be taken after the variables are copied in.
    uLong crc = crc32(0L, &sec[4], (uInt)(sec.size() - 4));
    // Lowest octet first: 0x11223344 would be stored as 44 33 22 11.
    for (int i = 0; i < 4; i++)
        sec[i] = (unsigned char)(crc >> (8 * i));
    // Kept to be written back at the end, since later tests use the same board.
    std::vector<unsigned char> saved(0x10000);
    ASSERT_EQ(0x10000, getflashsectordata(sector, 0x10000, saved.data()));
    ASSERT_EQ(0x10000, setflashsectordata(sector, 0x10000, sec.data()));
    char name[256] = "board_version", value[256] = "x";
    EXPECT_EQ(-3, getbootenv(name, value, -1));
    EXPECT_STREQ("", value);
    std::strcpy(name, "ipaddr");
    EXPECT_EQ(0, getbootenv(name, value, -1));
    EXPECT_STREQ("10.1.2.3", value);
    EXPECT_EQ(0x10000, setflashsectordata(sector, 0x10000, saved.data()));
}

TEST_F(BootEnvLib, EnvDescriptorIsOpenedOnce)
{
    std::vector<std::thread> ts;
    // Sized before the threads start, so each writes its own element without a lock. -2 marks a
    // thread that stored nothing.
    std::vector<int> fds(8, -2);
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&fds, i] { fds[i] = env_getEnvFd(); });
    for (auto& t : ts)
        t.join();
    for (int fd : fds)
        EXPECT_EQ(fds[0], fd);
    // Equal results alone would also pass if every open had failed with the same code.
    EXPECT_GE(fds[0], 0);
}

TEST_F(BootEnvLib, ThreadNameRegistry)
{
    EXPECT_EQ(0, setthreadname("ptPktRxThread"));
    // The length goes in as the room in the buffer and comes back as the name's length without
    // terminator, here 13.
    i32 pid = getpid(), length = 1000;
    char name[300];
    EXPECT_EQ(0, getthreadname(&pid, name, &length));
    EXPECT_EQ(getpid(), pid);
    EXPECT_STREQ("ptPktRxThread", name);
    EXPECT_EQ(13, length);

    pthread_t other;
    std::string otherName;
    {
        // The thread has ended before the enumeration below, yet its entry is still expected: only
        // a delete removes it.
        std::thread t([&] {
            other = pthread_self();
            EXPECT_EQ(0, setthreadname("L2Thread"));
        });
        t.join();
    }
    // Enumerate: -1, -2, ... until refused.
    std::vector<std::string> names;
    for (i32 n = 1; n < 50; n++) {
        // Set afresh each turn, because the call replaces the position with the owner's process
        // id.
        i32 p = -n, len = 256;
        char nm[256];
        int rc = getthreadname(&p, nm, &len);
        if (rc != 0) {
            EXPECT_EQ(-3, rc);
            break;
        }
        EXPECT_EQ(getpid(), p);
        names.push_back(nm);
    }
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ("ptPktRxThread", names[0]);
    EXPECT_EQ("L2Thread", names[1]);
    EXPECT_NE(std::string::npos, ctl("registry").find(":L2Thread"));

    // A short room: the name is cut and stays terminated.
    pid = -2;
    // Room for 4 means three characters and the terminator, so "L2Thread" becomes "L2T" and the
    // length 3.
    length = 4;
    EXPECT_EQ(0, getthreadname(&pid, name, &length));
    EXPECT_STREQ("L2T", name);
    EXPECT_EQ(3, length);
    pid = -1;
    length = 0;
    EXPECT_EQ(-1, getthreadname(&pid, name, &length));
    EXPECT_EQ(-1, getthreadname(&pid, nullptr, &length));

    // Deleting another thread's entry (by thread id, pid 0), then the caller's own.
    EXPECT_EQ(0, delthreadname(other));
    EXPECT_EQ(-2, delthreadname(other));
    EXPECT_EQ(0, delthreadname(0));
    EXPECT_EQ("ok n=0", ctl("registry"));
    pid = -1;
    length = 256;
    EXPECT_EQ(-3, getthreadname(&pid, name, &length));

    // Renaming replaces the thread's entry.
    EXPECT_EQ(0, setthreadname("first"));
    // An overlong thread name is cut to 255 characters, where setbootenv refuses one. The room of
    // 1000 below shows that the cut is made in the registry, not by the caller's length.
    EXPECT_EQ(0, setthreadname(std::string(300, 'z').c_str()));
    pid = getpid();
    length = 1000;
    EXPECT_EQ(0, getthreadname(&pid, name, &length));
    EXPECT_EQ(255, length);
    EXPECT_EQ(0, delthreadname(0));
}

TEST_F(BootEnvLib, RevisionAndTimeDifference)
{
    EXPECT_EQ(0, setrevision("VEXA 2.41"));
    EXPECT_EQ("ok VEXA 2.41", ctl("revision"));
    EXPECT_EQ(-2, setrevision(nullptr));
    EXPECT_EQ(0, settimedifference(-3600));
    EXPECT_EQ("ok -3600", ctl("timediff"));
}

} // namespace
