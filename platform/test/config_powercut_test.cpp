// Parameter store under power cuts: whatever moment a commit is cut off at, the next start
// finds every value committed before it, and either all or none of the interrupted commit.
#include "platform/config.h"
#include "platform/test/config_test_board.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace cfgtest;

namespace {

typedef std::map<std::string, std::string> Values;

// A key that cannot be read is left out of the map, so comparing two maps checks absence as well
// as values. Repeated keys do no harm.
Values Observe(const std::vector<std::string>& keys)
{
    Values v;
    char buf[128];
    for (const std::string& k : keys)
        if (ConfigGetParam(k.c_str(), buf, sizeof buf) == CONFIG_OK)
            v[k] = buf;
    return v;
}

// Sets the values in the store and mirrors them in the model, without committing. An empty value
// is expected to remove the parameter, yet its key is still recorded so that Observe checks that
// it is gone.
void Apply(const Values& v, Values& into, std::vector<std::string>& keys)
{
    for (const auto& kv : v) {
        ASSERT_EQ(CONFIG_OK, ConfigSetParam(kv.first.c_str(), kv.second.c_str()));
        if (kv.second.empty())
            into.erase(kv.first);
        else
            into[kv.first] = kv.second;
        keys.push_back(kv.first);
    }
}

} // namespace

// The copy being written is cut at every byte: once as a file that ends there (the write
// never finished), once as new bytes up to there over the old copy's bytes (an in-place
// write torn by the cut).
TEST(ConfigPowerCut, TornCopyAtEveryOffset)
{
    TempBoard board(true);
    ASSERT_EQ(0, ConfigParamInit());
    std::vector<std::string> keys;
    Values committed;
    Apply({{"IPMODE", "LOCAL"},
           {"IF0DHCP", "FIXED"},
           {"RAVPIPADDRESS", "10.10.10.2"},
           {"BTENABLE", "NO"},
           {"NETWORK_JITTER", "20"},
           {"IF0ENABLED", "YES"}},
          committed, keys);
    ASSERT_EQ(0, ConfigCommit()); // config2
    Apply({{"IPMODE", "REMOTE"}, {"BTENABLE", "YES"}, {"IF0IPADDRESS", "192.168.1.20"}}, committed, keys);
    ASSERT_EQ(0, ConfigCommit()); // config1
    // The two files as they stood before the commit to be interrupted: file 1 holds the latest
    // values, file 2 the older ones that get overwritten.
    const Bytes loaded = ReadFile(board.file(1));
    const Bytes oldCopy = ReadFile(board.file(2));

    Values next = committed;
    Apply({{"IPMODE", "LOCAL"},
           {"RAVPIPADDRESS", "10.20.30.40"},
           {"IF0DHCP", ""},
           {"UPGR_SERV", "10.0.0.9"},
           {"RESET_01", "Mon Dec 21 20:32:02 2026  restart"}},
          next, keys);
    ASSERT_EQ(0, ConfigCommit()); // config2 again
    const Bytes newCopy = ReadFile(board.file(2));
    ASSERT_TRUE(ImageValid(newCopy));

    for (int variant = 0; variant < 2; ++variant) {
        // Both ends are included: cut 0 gives an empty file or the untouched old copy, the last
        // cut gives the complete new copy.
        for (size_t cut = 0; cut <= newCopy.size(); ++cut) {
            Bytes torn(newCopy.begin(), newCopy.begin() + static_cast<long>(cut));
            // Relies on both copies having the same length, so the result is always a full-sized
            // image.
            if (variant == 1)
                torn.insert(torn.end(), oldCopy.begin() + static_cast<long>(cut), oldCopy.end());
            // Both files are put back on each pass, because the start below may repair them.
            WriteFile(board.file(1), loaded);
            WriteFile(board.file(2), torn);
            ASSERT_EQ(0, ConfigParamInit());
            Values seen = Observe(keys);
            // In the torn variant the remaining old bytes may happen to equal the new ones, making
            // the file complete before the last cut; so contents are compared, not offsets.
            bool whole = variant == 1 ? torn == newCopy : cut == newCopy.size();
            ASSERT_EQ(whole ? next : committed, seen)
                << (variant ? "torn" : "truncated") << " copy cut at byte " << cut;
            ASSERT_TRUE(ImageValid(ReadFile(board.file(1)))) << "cut at byte " << cut;
            ASSERT_TRUE(ImageValid(ReadFile(board.file(2)))) << "repaired after a cut at byte " << cut;
        }
    }
}

// A committing process is killed at many different moments; each time the next start must
// hold at least the last commit the process had seen succeed.
TEST(ConfigPowerCut, KilledCommitterNeverLosesACommit)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    const int kKeys = 7;
    // Rebuilds the whole store from the sequence number alone. Later writes to a key win: at seq
    // 9, K1 holds v8, K2 holds v9 and K3 still v3.
    auto expected = [&](int seq) {
        Values v;
        if (seq == 0)
            return v;
        v["SEQ"] = std::to_string(seq);
        for (int i = 1; i <= seq; ++i)
            v["K" + std::to_string(i % kKeys)] = "v" + std::to_string(i);
        // At multiples of 90 the committer sets an empty PAD, which must then be absent.
        if (seq % 90)
            v["PAD"] = std::string(static_cast<size_t>(seq % 90), 'p');
        return v;
    };
    std::vector<std::string> keys = {"SEQ", "PAD"};
    for (int i = 0; i < kKeys; ++i)
        keys.push_back("K" + std::to_string(i));

    int last = 0;
    for (int round = 0; round < 60; ++round) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            ConfigParamInit();
            char buf[16];
            // Resumes from the number the store holds, so the sequence runs on across rounds.
            int seq = ConfigGetParam("SEQ", buf, sizeof buf) == CONFIG_OK ? std::atoi(buf) : 0;
            for (int i = seq + 1;; ++i) {
                ConfigSetParam(("K" + std::to_string(i % kKeys)).c_str(), ("v" + std::to_string(i)).c_str());
                ConfigSetParam("PAD", std::string(static_cast<size_t>(i % 90), 'p').c_str());
                ConfigSetParam("SEQ", std::to_string(i).c_str());
                if (ConfigCommit() != 0)
                    _exit(2);
                // Reported only after the commit succeeded. A kill between the two leaves the
                // store one ahead of the last number sent.
                if (write(fds[1], &i, sizeof i) != sizeof i)
                    _exit(3);
            }
        }
        // Without this the parent would hold a write end itself, and the read loop below would
        // never see end of file.
        close(fds[1]);
        // Spreads the kill over 200 to 15199 microseconds: round 0 waits 200, round 1 8119, round
        // 2 1038.
        usleep(static_cast<useconds_t>(200 + (round * 7919) % 15000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the committer stopped by itself";
        int got;
        // Numbers already in the pipe survive the child's death. If none arrived, last keeps the
        // value of the round before.
        while (read(fds[0], &got, sizeof got) == sizeof got)
            last = got;
        close(fds[0]);

        ASSERT_EQ(0, ConfigParamInit());
        char buf[16];
        int seq = ConfigGetParam("SEQ", buf, sizeof buf) == CONFIG_OK ? std::atoi(buf) : 0;
        ASSERT_TRUE(seq == last || seq == last + 1) << "round " << round << ": found " << seq << ", last done " << last;
        // Comparing all keys shows that no commit was applied in part.
        ASSERT_EQ(expected(seq), Observe(keys)) << "round " << round;
        // A commit that was found but never reported counts as done from here on, so the next
        // round may not lose it.
        last = seq;
    }
    // Requires more than one commit per round on average, so that the kills really struck a
    // working committer.
    EXPECT_GT(last, 60);
}
