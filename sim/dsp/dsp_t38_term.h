// A T.38 fax terminal on a UDP socket: spandsp's T.38 terminal (T.30 over IFP packets)
// with the model's UDPTL framing, run on a thread of its own on the monotonic clock in 10 ms
// steps. It sends a page file (calling) or receives into one (answering). For tests and the
// peer tools/t38term.
#ifndef VEXA_SIM_DSP_DSP_T38_TERM_H
#define VEXA_SIM_DSP_DSP_T38_TERM_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct DspT38TermOptions {
    bool calling = false; // true: sends txFile; false: receives into rxFile
    std::string txFile, rxFile;
    uint32_t localIp = 0; // host order; 0 any
    uint16_t localPort = 0;
    uint32_t peerIp = 0; // host order
    uint16_t peerPort = 0;
    unsigned redundancy = 3;
};

struct t38_terminal_state_s;

class DspT38Term {
public:
    explicit DspT38Term(const DspT38TermOptions& o);
    ~DspT38Term();
    DspT38Term(const DspT38Term&) = delete;
    DspT38Term& operator=(const DspT38Term&) = delete;

    // Binds the socket and starts the thread; false with the reason.
    bool start(std::string& why);
    // Waits for the end of the fax session (at most `seconds`); true when it ended.
    bool wait(int seconds);
    void stop();

    bool done() const { return done_.load(); }
    int result() const { return result_.load(); } // spandsp's T.30 completion code
    int pages() const { return pages_.load(); }   // pages sent or received
    unsigned sent() const { return sent_.load(); }
    unsigned received() const { return received_.load(); }
    unsigned malformed() const { return malformed_.load(); }

    // (called by spandsp on the terminal's thread)
    void onPacket(const uint8_t* buf, int len);
    void onPhaseE(int result);

private:
    void run();
    DspT38TermOptions o_;
    int fd_ = -1;
    t38_terminal_state_s* term_ = nullptr;
    void* udptlTx_ = nullptr;
    std::thread th_;
    std::atomic<bool> stop_{false}, done_{false};
    std::atomic<int> result_{-1}, pages_{0};
    std::atomic<unsigned> sent_{0}, received_{0}, malformed_{0};
};

#endif
