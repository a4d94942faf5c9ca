// The IP configuration dialogue through the command loop, its answer checks, and the
// factory defaults' keys.
#include "management/test/maint_fixture.h"

#include "management/mnt_ipcfg.h"

namespace {

// Types whole dialogues as one key string and checks the echoed questions, the summary, the stored
// keys and the number of restarts. A dialogue begins with "nr set" and steps through its
// questions. It ends by saving with a restart, by ignoring the answers, or by Ctrl-C, and each way
// must bring ipcfg_state back to 0. The checks for addresses and tags are also called directly
// with a table of texts.
class IpDialogue : public MaintCommands {};

// Each part may stand anywhere in the output, and a missing one does not stop the search for the
// rest.
void expectIn(const std::string& out, const std::vector<const char*>& parts)
{
    for (const char* p : parts)
        EXPECT_NE(std::string::npos, out.find(p)) << "[" << p << "] missing in:\n" << out;
}

TEST_F(IpDialogue, FixedAddressSavedWithRestart)
{
    keys({{"IF0PRIORITYTAG", "3"}}); // no gateway stored: an empty answer stays empty
    std::string out = run("nr set\r1nab10.1.1\r\r255.255.0.0\r300.1.1.1\r10.10.10.2\r4095\r12\rDel\rS");
    expectIn(out, {"\r\n     Mode(1:Local/2:LocalRemote/3:Remote) :  1\r\n     DHCP (Y/N)             :  N"
                   "\r\n     IP Address             : 10.1.1",
                   "\r\n     GATEWAY                : \r\n     SUBNET MASK            : 255.255.0.0",
                   "  Invalid RAVN IP\r\n     RAVN IP Address        : ",
                   "  Invalid VLAN Tag\r\n     VLAN TAG (0~4094|del)  : ",
                   "\r\n\r\n     [Network Configuration]\r\n     REGISTRATION MODE  : LOCAL\r\n"
                   "     IP MODE            : FIXED\r\n     IP Address         : 10.1.1\r\n"
                   "     GATEWAY            : \r\n     SUBNET MASK        : 255.255.0.0\r\n"
                   "     RAVN IP Address    : 10.10.10.2\r\n     VLAN TAG (0~4094)  : 12\r\n"
                   "     PRIORITY TAG (0~7) : N/A\r\n\r\n     SAVE&RESET(S) or IGNORE&EXIT(I)?  S"
                   "\r\n     Save IP Configuration and Reset.\r\n\r\n"});
    EXPECT_EQ(std::string::npos, out.find("ab10")) << "letters are not echoed at an address question";
    EXPECT_EQ(1, g_restarts);
    const std::vector<Key> want = {{"IPMODE", "LOCAL"},
                                   {"SETDIRECTSENDING", "YES"},
                                   {"IF0DHCP", "FIXED"},
                                   {"IF0IPADDRESS", "10.1.1"},
                                   {"IF0IPGATEWAY", "<none>"},
                                   {"IF0IPNETMASK", "255.255.0.0"},
                                   {"RAVPIPADDRESS", "10.10.10.2"},
                                   {"IF0VLANTAG", "12"},
                                   {"IF0PRIORITYTAG", "<none>"}};
    for (const Key& k : want)
        EXPECT_EQ(k.value, key(k.name)) << k.name;
    // The save also leaves a record of why the board restarted.
    EXPECT_NE(std::string::npos, key("RESET_01").find("IPCFG_SaveReset ipconfig changed"));
    EXPECT_EQ(0, ipcfg_state);
}

TEST_F(IpDialogue, DhcpSkipsTheAddressesAndIgnoreKeepsEverything)
{
    keys({{"RAVPIPADDRESS", "10.2.2.2"}, {"IPMODE", "LOCAL"}, {"IF0DHCP", "FIXED"}});
    // Choosing DHCP jumps from the second question to the RAVN address, where Enter keeps the
    // stored 10.2.2.2. "del" then clears the VLAN tag, Enter passes the priority tag, and "I"
    // leaves without saving.
    std::string out = run("nr set\r3y\rdel\r\rI");
    expectIn(out, {" 3\r\n     DHCP (Y/N)             :  Y\r\n     RAVN IP Address        : 10.2.2.2",
                   "\r\n     PRIORITY TAG (0~7|del) : N/A\r\n",
                   "     REGISTRATION MODE  : REMOTE\r\n     IP MODE            : DHCP\r\n"
                   "     RAVN IP Address    : 10.2.2.2\r\n     VLAN TAG (0~4094)  : N/A\r\n",
                   " I\r\n     Operation Cancelled...\r\n\r\n"});
    // The blanks are part of the pattern: they fit the address line of the summary and not the
    // line of the RAVN address.
    EXPECT_EQ(std::string::npos, out.find("     IP Address         :"));
    EXPECT_EQ(0, g_restarts);
    // The answers were remote mode and DHCP, so the old values prove that nothing was written.
    EXPECT_EQ("LOCAL", key("IPMODE"));
    EXPECT_EQ("FIXED", key("IF0DHCP"));
    EXPECT_EQ(0, ipcfg_state);
}

TEST_F(IpDialogue, EnterTakesTheStoredValuesAndCtrlCEnds)
{
    keys({{"IPMODE", "LOCAL"}, {"SETDIRECTSENDING", "NO"}, {"IF0DHCP", "FIXED"}, {"IF0IPADDRESS", "0.0.0.0"}});
    // Three Enters answer mode, DHCP and address, and Ctrl-C then ends the dialogue at the gateway
    // question. The "bd" behind it shows that the command loop takes commands again.
    std::string out = run("nr set\r\r\r\r\x03\rbd");
    expectIn(out,
             {" (Local Remote Mode)\r\n     DHCP (Y/N)             : N\r\n     IP Address             : 10.10.10.253"
              "\r\n     GATEWAY                : ",
              "^C\r\n\r\n", " Board Issue   : 3\r\n"});
    EXPECT_EQ(0, ipcfg_state);
    EXPECT_EQ(0, g_restarts);
}

TEST(IpDialogueChecks, AddressesAndTags)
{
    struct {
        const char* text;
        // For the address 1 means accepted. For the two tags 1 means the delete word, 2 a number
        // in range and 0 a refusal. The text "8" is therefore a good VLAN tag, giving 2, but no
        // priority tag, which ends at 7.
        i32 ip, vlan, ptag;
    } cases[] = {
        {"10.1.1.1", 1, 0, 0},
        {"10.1.1", 1, 0, 0},
        {"255.255.255.255", 0, 0, 0},
        {"300.1.1.1", 0, 0, 0},
        {"", 0, 0, 0},
        {"del", 0, 1, 1},
        {"DEL", 0, 1, 1},
        {"Del", 0, 1, 1},
        {"dell", 0, 0, 0},
        {"0", 1, 2, 2},
        {"7", 1, 2, 2},
        {"8", 1, 2, 0},
        {"4094", 1, 2, 0},
        {"4095", 1, 0, 0},
        {"12a", 0, 0, 0},
        {"00000000000000000000000000000000000000004", 0, 0, 0},
    };
    // Each text goes through all three checks, which shows where they differ: a single number such
    // as "7" passes as an address, since fewer than four parts are accepted. The long row of zeros
    // ending in 4 is refused although its value would be in range.
    for (const auto& c : cases) {
        EXPECT_EQ(c.ip, uart_check_ipaddr(c.text)) << c.text;
        EXPECT_EQ(c.vlan, uart_check_vlanid(c.text)) << c.text;
        EXPECT_EQ(c.ptag, uart_check_ptag(c.text)) << c.text;
    }
}

} // namespace
