/*
 * Couples a spandsp T.38 terminal to a UDP socket, with one thread driving both directions. Each
 * 10 ms step drains the socket, decodes the UDPTL datagrams, feeds the recovered IFP packets to
 * the terminal and then advances the terminal's clock. Packets that the terminal wants to send
 * come back through a callback, are framed and go to the peer. start builds all of this before it
 * launches the thread, and stop joins the thread before anything it uses is freed. Progress and
 * the final result reach other threads through atomics.
 */
#include "sim/dsp/dsp_t38_term.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "sim/dsp/dsp_fax_spandsp.h"
#include "sim/dsp/dsp_t38.h"

namespace {

int txPacket(t38_core_state_t*, void* user, const uint8_t* buf, int len, int)
{
    static_cast<DspT38Term*>(user)->onPacket(buf, len);
    return 0;
}

void phaseE(t30_state_t*, void* user, int result) { static_cast<DspT38Term*>(user)->onPhaseE(result); }

sockaddr_in sin(uint32_t ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

} // namespace

DspT38Term::DspT38Term(const DspT38TermOptions& o) : o_(o) {}

DspT38Term::~DspT38Term()
{
    // The thread uses the terminal, the framer and the socket, so it is joined before they go.
    stop();
    if (term_)
        t38_terminal_free(term_);
    delete static_cast<DspUdptlTx*>(udptlTx_);
    if (fd_ >= 0)
        close(fd_);
}

bool DspT38Term::start(std::string& why)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        why = std::strerror(errno);
        return false;
    }
    sockaddr_in a = sin(o_.localIp, o_.localPort);
    // On a failure from here on the descriptor stays in fd_, and the destructor closes it.
    if (bind(fd_, (sockaddr*)&a, sizeof a) != 0) {
        why = std::string("bind: ") + std::strerror(errno);
        return false;
    }
    term_ = t38_terminal_init(nullptr, o_.calling ? 1 : 0, txPacket, this);
    if (!term_) {
        why = "no T.38 terminal";
        return false;
    }
    // Must exist before the thread runs, since onPacket frames with it.
    udptlTx_ = new DspUdptlTx(o_.redundancy);
    t30_state_t* t30 = t38_terminal_get_t30_state(term_);
    if (o_.calling)
        t30_set_tx_file(t30, o_.txFile.c_str(), -1, -1);
    else
        t30_set_rx_file(t30, o_.rxFile.c_str(), -1);
    t30_set_phase_e_handler(t30, phaseE, this);
    t30_set_ecm_capability(t30, 1); // a page survives a lost packet or a late block
    th_ = std::thread([this] { run(); });
    return true;
}

void DspT38Term::onPacket(const uint8_t* buf, int len)
{
    DspBytes wire;
    if (len <= 0 || !static_cast<DspUdptlTx*>(udptlTx_)->frame(DspBytes(buf, buf + len), wire))
        return;
    sockaddr_in to = sin(o_.peerIp, o_.peerPort);
    if (sendto(fd_, wire.data(), wire.size(), MSG_NOSIGNAL, (sockaddr*)&to, sizeof to) == (ssize_t)wire.size())
        sent_++;
}

void DspT38Term::onPhaseE(int result)
{
    t30_stats_t st;
    t30_get_transfer_statistics(t38_terminal_get_t30_state(term_), &st);
    // Pages and result are stored before done_, so a thread that sees done_ set reads the final
    // values.
    pages_ = o_.calling ? st.pages_tx : st.pages_rx;
    result_ = result;
    done_ = true;
}

void DspT38Term::run()
{
    DspUdptlRx rx;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint8_t buf[2048];
    while (!stop_.load()) {
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            DspUdptlPacket p;
            if (!dsp_udptl_decode(buf, (size_t)n, p)) {
                malformed_++;
                continue;
            }
            received_++;
            for (auto& ifp : rx.take(p))
                t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(term_), ifp.second.data(),
                                       (int)ifp.second.size(), ifp.first);
        }
        // 80 samples at 8 kHz are the 10 ms of one step.
        t38_terminal_send_timeout(term_, 80);
        // The deadline is absolute, so the time spent working does not add up as drift. From
        // 995000000 ns it becomes 1005000000, which carries to 5000000 in the next second.
        next.tv_nsec += 10000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

bool DspT38Term::wait(int seconds)
{
    for (int i = 0; i < seconds * 20 && !done_.load(); i++)
        usleep(50000);
    return done_.load();
}

void DspT38Term::stop()
{
    stop_ = true;
    if (th_.joinable())
        th_.join();
}
