// The media relay's requests as gwapp makes them on "/dev/devNetc": records of every request
// code with arbitrary lengths and contents, in runs against the state earlier ones left.
//
// Input: requests, each a code selector byte (0-15 pick the relay's codes in order, others
// are taken as the code itself), a length byte pair (big endian) and that many bytes (cut at
// the input's end), handed over as the caller's buffer of exactly that size. A bind request
// comes with a fresh UDP socket, as gwapp passes one. The file is opened for each input and
// released after it, which frees what the run set up.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/relay/sim_relay.h"
#include "sim/sim_kdev.h"
#include "sim/sim_kfile.h"

namespace {

const unsigned kCodes[16] = {0, 1, 3, 4, 5, 6, 7, 8, 12, 17, 21, 100, 101, 103, 201, 211};

std::string g_root;

void cleanUp()
{
    sim_relay_stop(); // its thread must end before the relay's state goes
    std::string cmd = "rm -rf '" + g_root + "'";
    (void)!std::system(cmd.c_str());
}

void init()
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexa-fuzz-relay-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        std::abort();
    g_root = tmpl;
    setenv("VEXA_ROOT", g_root.c_str(), 1);
    std::string proc = g_root + "/proc/driver";
    std::string cmd = "mkdir -p '" + proc + "'";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    if (sim_relay_init() != 0)
        std::abort();
    std::atexit(cleanUp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    sim_kfile* f = nullptr;
    if (sim_kfile_open(SIM_MAJOR_RELAY, 2, &f) != 0 || !f)
        std::abort();
    size_t i = 0;
    while (i + 3 <= size) {
        unsigned code = data[i] < 16 ? kCodes[data[i]] : data[i];
        size_t len = (size_t)data[i + 1] << 8 | data[i + 2];
        i += 3;
        if (len > size - i)
            len = size - i;
        // Exactly the caller's bytes on the heap: a read past them is caught.
        std::vector<uint8_t> buf(data + i, data + i + len);
        i += len;
        if (buf.empty())
            buf.reserve(1);
        sim_ureq r{buf.data(), buf.size(), buf.size(), 0};
        if (code == 1)
            sim_kdev_set_passed_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sim_kfile_ioctl(f, &r, code, (unsigned long)buf.data());
        int left = sim_kdev_passed_fd();
        if (left >= 0)
            close(left);
        sim_kdev_set_passed_fd(-1);
    }
    sim_kfile_close(f);
    return 0;
}
