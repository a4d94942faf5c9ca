// The maintenance prompt's command-line editor as a remote terminal drives it: arbitrary
// keys (escape sequences, cursor keys, insert/overwrite, history recall with '!', TAB
// completion, Ctrl-C) typed on a console line, read line after line until the keys are used
// up. The history carries over from input to input, as on a console; no command is run.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "management/mnt_cmd.h"
#include "management/mnt_edit.h"
#include "management/test/console_line.h"

namespace {

// Keys of one input, at most what the input channel holds, so no key is lost to a full channel.
constexpr size_t kMaxKeys = 900;

struct Rig {
    mnttest::ConsoleLine con;
    PAR_CONTEXT ctx;
    Rig()
    {
        if (!con.ok())
            abort();
        memset(&ctx, 0, sizeof ctx);
        if (par_init(&ctx, "\n\rmain> ", 10, cmd_maint, cmd_maint_end) != 0)
            abort();
        ctx.outCh = con.ch;
        ctx.inCh = con.ch;
        ctx.timeout = 3; // the keys are used up when no more come for 30 ms
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = new Rig;
    if (size > kMaxKeys)
        size = kMaxKeys;
    std::string keys(reinterpret_cast<const char*>(data), size);
    keys += '\r';
    rig->con.type(keys);
    for (int lines = 0; lines <= (int)kMaxKeys; lines++) {
        u8 buf[PAR_LINE_MAX + 1];
        i32 n = readline(&rig->ctx, buf);
        if (n == -5 || n == -4)
            break;
        if (n > PAR_LINE_MAX)
            abort(); // longer than the buffer it was read into
    }
    rig->con.output();
    return 0;
}
