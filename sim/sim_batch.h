// Receiving datagrams in batches: message headers for recvmmsg, each pointed at a buffer of
// its own (and, when asked, at a source address of its own).
#ifndef VEXA_SIM_SIM_BATCH_H
#define VEXA_SIM_SIM_BATCH_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

template <unsigned N, unsigned S>
inline void sim_batch_prepare(mmsghdr (&msgs)[N], iovec (&iov)[N], uint8_t (&bufs)[N][S], sockaddr_in* froms = nullptr)
{
    std::memset(msgs, 0, sizeof msgs);
    for (unsigned i = 0; i < N; i++) {
        iov[i].iov_base = bufs[i];
        iov[i].iov_len = S;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (froms) {
            msgs[i].msg_hdr.msg_name = &froms[i];
            msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
        }
    }
}

#endif
