// A two-namespace network for the network library's tests: the test program's own
// (private) namespace plays the board with eth0 = 10.10.10.253/24, a second namespace created
// here plays the LAN peer with p0 = 10.10.10.2/24, joined by a veth pair. The peer's kernel
// answers ARP and echo; sockets for the peer side are made inside its namespace.
//
// Only used when the program runs in the private namespace of cmake/isolate.sh
// (VEXA_ISOLATED=1); the host's interfaces are never touched.
#ifndef VEXA_PLATFORM_TEST_NETLIB_TESTNET_H
#define VEXA_PLATFORM_TEST_NETLIB_TESTNET_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace netlib_test {

inline bool isolated()
{
    const char* v = getenv("VEXA_ISOLATED");
    return v && std::string(v) == "1";
}

inline int sh(const std::string& cmd)
{
    std::string quiet = cmd + " >/dev/null 2>&1";
    return system(quiet.c_str());
}

class PeerNet {
public:
    static constexpr const char* kBoardIp = "10.10.10.253";
    static constexpr const char* kPeerIp = "10.10.10.2";

    PeerNet() : ns_("vexa_netlib_" + std::to_string(getpid())) {}
    ~PeerNet() { down(); }
    PeerNet(const PeerNet&) = delete;
    PeerNet& operator=(const PeerNet&) = delete;

    // Builds the pair; false when any step fails (the caller skips or fails).
    bool up()
    {
        if (!isolated())
            return false;
        reapStale();
        sh("ip netns del " + ns_);
        made_ = sh("ip netns add " + ns_) == 0;
        if (!made_)
            return false;
        return sh("ip link add eth0 type veth peer name p0 netns " + ns_) == 0 &&
               sh("ip link set eth0 address 02:00:0a:0a:0a:fd") == 0 &&
               sh("ip addr add 10.10.10.253/24 dev eth0") == 0 && sh("ip link set eth0 up") == 0 &&
               inPeer("ip link set lo up") == 0 && inPeer("ip link set p0 address 02:00:0a:0a:0a:02") == 0 &&
               inPeer("ip addr add 10.10.10.2/24 dev p0") == 0 && inPeer("ip link set p0 up") == 0 && waitCarrier();
    }

    void down()
    {
        if (!made_)
            return;
        sh("ip link del eth0");
        sh("ip netns del " + ns_);
        made_ = false;
    }

    int inPeer(const std::string& cmd) const { return sh("ip netns exec " + ns_ + " " + cmd); }
    const std::string& name() const { return ns_; }

    // A socket of the peer's namespace (made on a thread that enters it), or -1.
    int peerSocket(int domain, int type, int proto) const
    {
        int fd = -1;
        std::string path = "/var/run/netns/" + ns_;
        std::thread t([&] {
            int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0)
                return;
            if (setns(nsfd, CLONE_NEWNET) == 0)
                fd = socket(domain, type, proto);
            close(nsfd);
        });
        t.join();
        return fd;
    }

private:
    // Removes peer namespaces left by test programs of ours that died before their clean-up.
    static void reapStale()
    {
        sh("for n in $(ls /var/run/netns 2>/dev/null | grep '^vexa_netlib_[0-9]*$'); do"
           " kill -0 ${n#vexa_netlib_} 2>/dev/null || ip netns del $n; done");
    }

    bool waitCarrier()
    {
        for (int i = 0; i < 100; i++) {
            if (sh("ip link show eth0 | grep -q LOWER_UP") == 0)
                return true;
            usleep(20000);
        }
        return false;
    }

    std::string ns_;
    bool made_ = false;
};

// tshark capturing on the peer's p0 into a directory of its own, decoded afterwards.
class PeerCapture {
public:
    // Starts the capture of up to count frames matching the capture filter.
    PeerCapture(const PeerNet& net, const std::string& filter, int count)
    {
        if (sh("command -v tshark") != 0 || !mkdtemp(dir_))
            return;
        made_ = true;
        const std::string d = dir_;
        const std::string start = "ip netns exec " + net.name() + " tshark -i p0 -f '" + filter + "' -c " +
                                  std::to_string(count) + " -a duration:20 -w " + d + "/peer.pcap >/dev/null 2>" + d +
                                  "/err & echo $! >" + d + "/pid";
        if (system(start.c_str()) != 0)
            return;
        for (int i = 0; i < 300 && !started_; i++) {
            usleep(20000);
            started_ = slurp(d + "/err").find("Capturing on") != std::string::npos;
        }
        std::ifstream(d + "/pid") >> pid_;
        usleep(200000); // the capture filter is attached just after the message
    }
    ~PeerCapture()
    {
        if (pid_ > 0 && kill(pid_, 0) == 0)
            kill(pid_, SIGTERM);
        if (made_)
            sh(std::string("rm -rf ") + dir_);
    }
    PeerCapture(const PeerCapture&) = delete;
    PeerCapture& operator=(const PeerCapture&) = delete;

    bool available() const { return made_ && sh("command -v tshark") == 0; }
    bool started() const { return started_; }

    // Waits for the capture to end, then decodes it: one line per frame that passes the
    // display filter, the fields separated by commas.
    std::vector<std::string> decode(const std::string& display, const std::string& options, const std::string& fields)
    {
        for (int i = 0; i < 500 && pid_ > 0 && kill(pid_, 0) == 0; i++)
            usleep(20000);
        const std::string d = dir_;
        const std::string cmd = "tshark -r " + d + "/peer.pcap -Y '" + display + "' " + options +
                                " -T fields -E separator=, " + fields + " >" + d + "/out 2>/dev/null";
        std::vector<std::string> lines;
        if (system(cmd.c_str()) != 0)
            return lines;
        std::istringstream in(slurp(d + "/out"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

private:
    static std::string slurp(const std::string& p)
    {
        std::ifstream e(p);
        std::stringstream ss;
        ss << e.rdbuf();
        return ss.str();
    }
    char dir_[32] = "/tmp/netlib_cap_XXXXXX";
    bool made_ = false;
    bool started_ = false;
    pid_t pid_ = 0;
};

// The fixture of the tests against the peer: one peer network for the whole suite; a test
// is skipped outside the private namespace and fails when the network could not be made.
class PeerNetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        net_ = new PeerNet();
        ok_ = net_->up();
    }
    static void TearDownTestSuite()
    {
        delete net_;
        net_ = nullptr;
    }
    void SetUp() override
    {
        if (!isolated())
            GTEST_SKIP() << "needs the private namespace of isolate.sh";
        ASSERT_TRUE(ok_) << "veth pair to the peer namespace could not be made";
    }
    static inline PeerNet* net_ = nullptr;
    static inline bool ok_ = false;
};

} // namespace netlib_test

#endif
