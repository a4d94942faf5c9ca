// Text typed on a console line and text a server replies: the console's line record (keys
// pushed and rubbed out one by one, then split into words, each word read whole) and the
// FTP client's passive-mode reply parser. The first byte picks which; no console command is
// run (commands act on the board).
#include <stdint.h>
#include <string.h>

#include <string>

#include "management/ftp_client.h"
#include "management/mnt_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1) {
        std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
        u32 addr = 0;
        u16 port = 0;
        _FTPGetDataServInfo(reply.c_str(), &addr, &port);
        return 0;
    }
    static PAR_ARGUMENTS args;
    par_rawreset(&args);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0x7F || data[i] == 0x08)
            par_rawpop(&args);
        else
            par_rawpush(&args, (char)data[i]);
    }
    // The typed record becomes the line that is split (as the editor hands it over).
    size_t n = (size_t)args.rawLen < sizeof args.line - 1 ? (size_t)args.rawLen : sizeof args.line - 1;
    memcpy(args.line, args.raw, n);
    args.line[n] = '\0';
    par_parse(&args);
    size_t total = 0;
    for (int i = 0; i < PAR_MAX_ARGS; ++i)
        total += strlen(args.argv[i]);
    return total == (size_t)-1;
}
