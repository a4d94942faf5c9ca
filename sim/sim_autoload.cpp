// The boot choice between the two application banks (see sim_autoload.h).
#include "sim/sim_autoload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sim/sim_log.h"

namespace {
// Chooses the boot image by comparing the text of /etc/autoload with the two bank paths here; a
// missing file, an unknown name or a bank that cannot be run leads to builtin.
const char* const kBanks[] = {"/home/_main_app1.rom", "/home/http/_main_app2.rom"};
}

std::string sim_boot_image(const std::string& root, const std::string& builtin)
{
    char text[256];
    std::memset(text, 0, sizeof text);
    int fd = open((root + "/etc/autoload").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        sim_klog("boot: no /etc/autoload, built-in gwapp");
        return builtin;
    }
    // One byte is held back so the zeroed buffer stays terminated for strcmp.
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0)
        text[0] = 0;
    for (int b = 0; b < 2; b++) {
        // The match is exact, so even a trailing newline means no bank.
        if (std::strcmp(text, kBanks[b]) != 0)
            continue;
        std::string path = root + kBanks[b];
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
            sim_klog("boot: bank %d %s", b + 1, kBanks[b]);
            return path;
        }
        sim_klog("boot: bank %d %s cannot be started, built-in gwapp", b + 1, kBanks[b]);
        return builtin;
    }
    sim_klog("boot: /etc/autoload names no bank, built-in gwapp");
    return builtin;
}
