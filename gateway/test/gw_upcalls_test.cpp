// The stack's event upcall: what reaches the protocol's transmit queue for the main board.
#include "ipkts_test_board.h"

#include "gateway/gw_upcalls.h"

using namespace ipktest;

namespace {

class Upcalls : public Board {};

TEST_F(Upcalls, EventsReachTheMainBoardWithThePortsCallId)
{
    struct Row {
        const char* name;
        u8 port;
        u8 block;         // g_oBlkChannel of the port
        const char* ravp; // the main board's address text
        bool sent;        // a message on the transmit queue
    } rows[] = {
        {"free port", 2, 0, "10.0.0.2", true},
        {"block only ordered", 2, 1, "10.0.0.2", true},
        {"blocked port", 2, 2, "10.0.0.2", false},
        {"main board not known yet", 2, 0, "", false},
        {"port outside the tables", 200, 0, "10.0.0.2", false},
    };
    const u8 data[2] = {0x0D, 0x00};
    for (const Row& r : rows) {
        if (r.port < GW_MAX_PORTS) {
            g_oBlkChannel[r.port] = r.block;
            gw_port(r.port).g_dwCallID = 0x0A0B0C0D;
        }
        snprintf(g_szRAVPIpAddr, sizeof g_szRAVPIpAddr, "%s", r.ravp);
        VEXB_SendEventToRAVP(r.port, 0xBA, sizeof data, data);
        std::vector<Sent> out = All();
        ASSERT_EQ(r.sent ? 1u : 0u, out.size()) << r.name;
        if (r.sent) {
            EXPECT_EQ(0x0A0B0C0Du, out[0].callId()) << r.name;
            EXPECT_EQ(hex(Bytes({0xBA, 0, 2, 0x0D, 0x00})), hex(Bytes(out[0].msg.begin() + 6, out[0].msg.end())))
                << r.name;
        }
        if (r.port < GW_MAX_PORTS)
            g_oBlkChannel[r.port] = 0;
    }
}

} // namespace
