// t38term: a T.38 fax terminal (spandsp) speaking UDPTL, for the far side of a fax call
// through the board: it receives (or sends) one fax and says how it ended.
//
//   t38term --local ADDR:PORT --peer ADDR:PORT (--receive FILE | --send FILE) [--seconds N]
//           [--compare FILE]
//
// --compare: the page received must be the first page of FILE, row for row.
//   t38term --make-page FILE    writes a one-page test fax (stripes and a diagonal) and exits
// Prints "T38 done result=CODE pages=N sent=N received=N malformed=N" (CODE is spandsp's
// T.30 completion code, 0 success) and exits 0 on success, 1 on a failed or unfinished fax,
// 2 on bad arguments.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/dsp/dsp_fax_page.h"
#include "sim/dsp/dsp_t38_term.h"

namespace {

bool addrPort(const char* s, uint32_t& ip, uint16_t& port)
{
    std::string t = s;
    size_t c = t.rfind(':');
    if (c == std::string::npos)
        return false;
    in_addr a;
    if (inet_pton(AF_INET, t.substr(0, c).c_str(), &a) != 1)
        return false;
    char* e = nullptr;
    long p = std::strtol(t.c_str() + c + 1, &e, 10);
    if (!*(t.c_str() + c + 1) || *e || p <= 0 || p > 65535)
        return false;
    ip = ntohl(a.s_addr);
    port = (uint16_t)p;
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: t38term --local ADDR:PORT --peer ADDR:PORT (--receive FILE | --send FILE) [--seconds "
                         "N] [--compare FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--make-page")
        return dsp_fax_write_page(argv[2], dsp_fax_test_page(200)) ? 0 : 1;
    DspT38TermOptions o;
    bool local = false, peer = false, file = false;
    int seconds = 120;
    std::string compare;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* v = argv[++i];
        if (a == "--local")
            local = addrPort(v, o.localIp, o.localPort);
        else if (a == "--peer")
            peer = addrPort(v, o.peerIp, o.peerPort);
        else if (a == "--receive" || a == "--send") {
            o.calling = a == "--send";
            (o.calling ? o.txFile : o.rxFile) = v;
            file = true;
        } else if (a == "--compare")
            compare = v;
        else if (a == "--seconds")
            seconds = std::atoi(v);
        else
            return usage();
    }
    if (!local || !peer || !file || seconds <= 0)
        return usage();
    DspT38Term t(o);
    std::string why;
    if (!t.start(why)) {
        std::fprintf(stderr, "t38term: %s\n", why.c_str());
        return 1;
    }
    bool done = t.wait(seconds);
    t.stop();
    std::printf("T38 %s result=%d pages=%d sent=%u received=%u malformed=%u\n", done ? "done" : "unfinished",
                t.result(), t.pages(), t.sent(), t.received(), t.malformed());
    bool same = true;
    if (!compare.empty() && !o.calling) {
        DspFaxRows want = dsp_fax_read_page(compare), got = dsp_fax_read_page(o.rxFile);
        same = !want.empty() && want == got;
        std::printf("T38 page %s (%zu rows, %zu expected)\n", same ? "same" : "differs", got.size(), want.size());
    }
    return done && t.result() == 0 && same ? 0 : 1;
}
