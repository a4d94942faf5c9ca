// A console on the console's own channels with a fresh parameter store and a restart wait
// that only counts, for driving the command loop line by line.
#ifndef VEXA_MANAGEMENT_TEST_MAINT_FIXTURE_H
#define VEXA_MANAGEMENT_TEST_MAINT_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/gw_board.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "management/mnt_cmd.h"
#include "management/mnt_task.h"
#include "management/test/console_line.h"
#include "platform/config.h"
#include "platform/trace_flags.h"

using mnttest::ConsoleLine;

namespace {

int g_restarts = 0;
void countRestart() { ++g_restarts; }

struct Key {
    const char* name;
    const char* value;
};

class MaintCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(con.ok());
        ASSERT_EQ(0, ConfigParamInit());
        memset(&k_stack, 0, sizeof k_stack);
        ASSERT_EQ(0, par_init(&k_stack, MNT_PROMPT, 10, cmd_maint, cmd_maint_end));
        g_restarts = 0;
        g_pfnGwRestartWait = countRestart;
        strcpy(g_UTIL_NAME, "VEXA4");
        strcpy(g_TRACE_VERSION, "VEXA4-4.0Kd");
        strcpy(g_REVISION_DATE, "02 APR 2011");
        g_oBoardIssue = 3;
        strcpy(g_ascMSPCode, "MSP 2.1.7");
        tr_bt_Flag = tr_l1_Flag = tr_l2_Flag = tr_l3_Flag = 0;
        g_dwLocalIpAddr = g_dwLocalNetMask = g_dwRouterIpAddr = 0;
    }
    void TearDown() override
    {
        free(k_stack.prompt);
        free(k_stack.ring);
        memset(&k_stack, 0, sizeof k_stack);
    }
    void keys(const std::vector<Key>& ks)
    {
        for (const Key& k : ks)
            ASSERT_EQ(CONFIG_OK, ConfigSetParam(k.name, k.value));
    }
    static std::string key(const char* name)
    {
        char v[128];
        return ConfigGetParam(name, v, sizeof v) == CONFIG_OK ? std::string(v) : std::string("<none>");
    }
    // Types the keys a line at a time, each once the loop asks for a key again (a table
    // command drops keys typed ahead of its end, as a terminal user never types ahead), then
    // leaves the loop; what the loop printed.
    std::string run(const std::string& typed)
    {
        std::vector<std::string> lines;
        std::string rest = typed + "\r";
        while (!rest.empty()) {
            size_t cut = rest.find('\r');
            cut = cut == std::string::npos ? rest.size() : cut + 1;
            lines.push_back(rest.substr(0, cut));
            rest.erase(0, cut);
        }
        return drive(lines, typed);
    }
    // The same with the pieces typed as given (a key answering a question on its own).
    std::string runChunks(const std::vector<std::string>& chunks) { return drive(chunks, "chunks"); }

    // Runs the command loop, types each piece once the loop waits for a key, then "x".
    std::string drive(const std::vector<std::string>& pieces, const std::string& what)
    {
        PAR_ARGUMENTS* args = new PAR_ARGUMENTS;
        i32 r = 0;
        std::atomic<bool> done{false};
        std::thread loop([&] {
            r = MNT_Main(args);
            done = true;
        });
        auto gone = [&] { return done.load(); };
        std::string out = con.settle(nullptr, 60000, gone);
        for (const std::string& p : pieces) {
            if (done)
                break;
            con.type(p);
            bool asked = false;
            out += con.settle(&asked, 60000, gone);
            if (!asked && !done)
                ADD_FAILURE() << "the console did not ask for a key again after [" << p << "] of " << what;
        }
        if (!done)
            con.type("x\r");
        loop.join();
        delete args;
        EXPECT_EQ(3, r) << what;
        return out + con.output();
    }
    ConsoleLine con{0};
};

} // namespace

#endif
