// The boot-environment device "/dev/bootenv" and the board's flash, kept in an image file of
// the board root: 64 sectors of 64 KB, erased to 0xFF. The boot variables live in one
// sector as the boot loader keeps them: a CRC-32 (little-endian) over the rest of the
// sector, then "name=value" texts each ended by a NUL, an empty text ending the list. The
// network settings, MAC address and boot server are the variables "ipaddr", "gatewayip",
// "netmask", "ethaddr" and "serverip".
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/bootenv.h"
#include "sim/sim_ctl.h"
#include "sim/sim_devices.h"
#include "sim/sim_gpio_model.h"
#include "sim/sim_bus.h"
#include "sim/sim_kdev.h"
#include "sim/sim_log.h"

namespace {

// Keeps the boot variables as a list in memory that mirrors one flash sector, and serves them to
// device calls, the env command and other models. A change edits the list and rewrites the whole
// sector, and a failed store puts the old list back; a load goes the other way and falls back on
// the shipped variables when the sector does not check out. The functions ending in Locked expect
// the caller to hold the lock of Flash. sim_bootenv_init must come first, since it opens the image
// and loads the list.
typedef std::vector<std::pair<std::string, std::string>> VarList;

// What a board ships with.
const VarList kShipped = {
    {"bootcmd", "bootm 0x60040000"},  {"bootdelay", "3"},         {"baudrate", "115200"},
    {"ethaddr", "00:0a:5e:10:0a:fd"}, {"ipaddr", "10.10.10.253"}, {"netmask", "255.255.255.0"},
    {"gatewayip", "10.10.10.254"},    {"serverip", "10.10.10.2"}, {"board_version", "VEXA-1.0"},
};

// lock guards both fields below it; fd stays -1 until the image is open.
struct Flash {
    std::mutex lock;
    int fd = -1;
    VarList vars;
};

Flash& fl()
{
    static Flash f;
    return f;
}

const off_t kImageSize = (off_t)SIM_FLASH_SECTORS * SIM_FLASH_SECTOR_SIZE;
const off_t kEnvOffset = (off_t)SIM_FLASH_ENV_SECTOR * SIM_FLASH_SECTOR_SIZE;

bool encode(const VarList& vars, std::vector<uint8_t>& sec)
{
    sec.assign(SIM_FLASH_SECTOR_SIZE, 0);
    size_t p = 4;
    for (const auto& v : vars) {
        size_t need = v.first.size() + 1 + v.second.size() + 1;
        // need counts the = and the closing NUL: "bootdelay" with "3" takes 9 + 1 + 1 + 1 = 12
        // bytes. The further 1 keeps room for the empty text that ends the list.
        if (p + need + 1 > sec.size())
            return false;
        std::memcpy(&sec[p], v.first.data(), v.first.size());
        p += v.first.size();
        sec[p++] = '=';
        std::memcpy(&sec[p], v.second.data(), v.second.size());
        p += v.second.size();
        sec[p++] = 0;
    }
    sec[p] = 0;
    // The zero padding is part of the sum, so decode has to check the full sector too.
    uLong crc = crc32(0L, &sec[4], (uInt)(sec.size() - 4));
    sec[0] = (uint8_t)crc;
    sec[1] = (uint8_t)(crc >> 8);
    sec[2] = (uint8_t)(crc >> 16);
    sec[3] = (uint8_t)(crc >> 24);
    return true;
}

// A sector whose CRC does not match (erased or overwritten) gives no variables.
bool decode(const std::vector<uint8_t>& sec, VarList& out)
{
    out.clear();
    // The top byte is widened first, as 0x80 or more shifted by 24 would not fit a signed int.
    uint32_t want = sec[0] | (sec[1] << 8) | (sec[2] << 16) | ((uint32_t)sec[3] << 24);
    if (crc32(0L, &sec[4], (uInt)(sec.size() - 4)) != want)
        return false;
    size_t p = 4;
    while (p < sec.size() && sec[p]) {
        size_t end = p;
        while (end < sec.size() && sec[end])
            end++;
        if (end == sec.size())
            break;
        std::string t((const char*)&sec[p], end - p);
        size_t eq = t.find('=');
        // The first = splits, so "a=b=c" gives a the value "b=c". Texts without = or with an empty
        // name are skipped.
        if (eq != std::string::npos && eq > 0)
            out.emplace_back(t.substr(0, eq), t.substr(eq + 1));
        p = end + 1;
    }
    return true;
}

// Writes the whole sector each time. A list that does not fit is refused before the file is
// touched.
bool storeLocked(Flash& f)
{
    std::vector<uint8_t> sec;
    if (!encode(f.vars, sec))
        return false;
    return pwrite(f.fd, sec.data(), sec.size(), kEnvOffset) == (ssize_t)sec.size();
}

void loadLocked(Flash& f)
{
    std::vector<uint8_t> sec(SIM_FLASH_SECTOR_SIZE);
    // A short read counts like a bad CRC. The shipped variables then live in memory only; the
    // sector stays as it is until a later change is stored.
    if (f.fd < 0 || pread(f.fd, sec.data(), sec.size(), kEnvOffset) != (ssize_t)sec.size() || !decode(sec, f.vars)) {
        // The boot loader falls back on its built-in variables.
        f.vars = kShipped;
        sim_klog("bootenv: bad CRC, using default environment");
    }
}

// The result points into the list, so it is good only while the lock is held and the list is
// unchanged. Of entries with the same name the first is found, while setLocked changes them all.
const std::string* findLocked(Flash& f, const std::string& name)
{
    for (const auto& v : f.vars)
        if (v.first == name)
            return &v.second;
    return nullptr;
}

bool setLocked(Flash& f, const std::string& name, const std::string& value)
{
    // The copy lets a failed store leave the list as it was, for instance when the new value no
    // longer fits the sector.
    VarList before = f.vars;
    bool found = false;
    for (auto& v : f.vars) {
        if (v.first == name) {
            v.second = value;
            found = true;
        }
    }
    if (!found)
        f.vars.emplace_back(name, value);
    if (!storeLocked(f)) {
        f.vars = before;
        return false;
    }
    return true;
}

uint32_t dotted(const std::string* s)
{
    in_addr a;
    if (!s || inet_pton(AF_INET, s->c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

std::string dottedText(uint32_t v)
{
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return b;
}

bool parseMac(const std::string* s, uint8_t mac[6])
{
    unsigned m[6];
    char tail;
    // The seventh conversion catches trailing text: "00:0a:5e:10:0a:fdx" converts 7 items and is
    // refused.
    if (!s || std::sscanf(s->c_str(), "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) {
        if (m[i] > 0xFF)
            return false;
        mac[i] = (uint8_t)m[i];
    }
    return true;
}

// Texts of a record field: terminated inside the field, else refused.
bool fieldText(const char* field, std::string& out)
{
    const void* nul = memchr(field, 0, BOOTENV_TEXT);
    if (!nul)
        return false;
    out.assign(field, (const char*)nul - field);
    return true;
}

template <typename T>
bool fetch(char* ubuf, T& rec)
{
    return sim_user_copy_from(&rec, ubuf, sizeof rec) == 0;
}
template <typename T>
bool give(char* ubuf, const T& rec)
{
    return sim_user_copy_to(ubuf, &rec, sizeof rec) == 0;
}

long sectorTransfer(Flash& f, char* ubuf, bool write)
{
    BOOTENV_SECTOR rec;
    if (!fetch(ubuf, rec))
        return -EINVAL;
    if (rec.sector < 0 || rec.sector >= SIM_FLASH_SECTORS || rec.length < 0)
        return -EINVAL;
    // A longer request is cut to one sector, 100000 bytes to 65536, and the caller learns the
    // moved length from the record written back.
    size_t n = rec.length < SIM_FLASH_SECTOR_SIZE ? (size_t)rec.length : SIM_FLASH_SECTOR_SIZE;
    // The buffer the record names travels right behind it.
    char* udata = ubuf + sizeof rec;
    std::vector<uint8_t> data(n);
    off_t at = (off_t)rec.sector * SIM_FLASH_SECTOR_SIZE;
    if (write) {
        // All data is fetched before the flash is written, so a failed copy leaves the sector
        // alone. A write shorter than a sector keeps the rest of its old content.
        if (sim_user_copy_from(data.data(), udata, n))
            return -EFAULT;
        if (pwrite(f.fd, data.data(), n, at) != (ssize_t)n)
            return -EIO;
        // A raw write to this sector can change or break the variables, so the list is read again;
        // a bad CRC brings in the shipped ones.
        if (rec.sector == SIM_FLASH_ENV_SECTOR)
            loadLocked(f);
    } else {
        if (pread(f.fd, data.data(), n, at) != (ssize_t)n)
            return -EIO;
        if (sim_user_copy_to(udata, data.data(), n))
            return -EFAULT;
    }
    rec.length = (int32_t)n;
    return give(ubuf, rec) ? 0 : -EFAULT;
}

// Opening keeps no state, and plain reads and writes are refused: the device works through ioctl
// alone.
int envOpen(void*) { return 0; }
int envRelease(void*) { return 0; }
long envRead(void*, char*, size_t) { return -EINVAL; }
long envWrite(void*, const char*, size_t) { return -EINVAL; }

long envIoctl(void*, unsigned int cmd, unsigned long arg)
{
    char* ubuf = (char*)arg;
    Flash& f = fl();
    std::lock_guard<std::mutex> g(f.lock);
    switch (cmd) {
    case BOOTENV_GET_NETINFO: {
        BOOTENV_NETINFO n;
        n.ipaddr = dotted(findLocked(f, "ipaddr"));
        n.gateway = dotted(findLocked(f, "gatewayip"));
        n.netmask = dotted(findLocked(f, "netmask"));
        return give(ubuf, n) ? 0 : -EINVAL;
    }
    case BOOTENV_SET_NETINFO: {
        BOOTENV_NETINFO n;
        if (!fetch(ubuf, n))
            return -EINVAL;
        // setLocked undoes only its own variable. If the netmask fails after the address and
        // gateway were stored, this copy restores all three in the list, and storeLocked writes it
        // out again.
        VarList before = f.vars;
        if (!setLocked(f, "ipaddr", dottedText(n.ipaddr)) || !setLocked(f, "gatewayip", dottedText(n.gateway)) ||
            !setLocked(f, "netmask", dottedText(n.netmask))) {
            f.vars = before;
            storeLocked(f);
            return -ENOSPC;
        }
        return 0;
    }
    case BOOTENV_GET_MAC: {
        BOOTENV_MAC m;
        // Clears the whole record, so no leftover stack bytes reach the caller.
        std::memset(&m, 0, sizeof m);
        if (!parseMac(findLocked(f, "ethaddr"), m.mac))
            return -ENOENT;
        return give(ubuf, m) ? 0 : -EINVAL;
    }
    case BOOTENV_SET_MAC: {
        BOOTENV_MAC m;
        if (!fetch(ubuf, m))
            return -EINVAL;
        char t[24];
        std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m.mac[0], m.mac[1], m.mac[2], m.mac[3], m.mac[4],
                      m.mac[5]);
        return setLocked(f, "ethaddr", t) ? 0 : -ENOSPC;
    }
    case BOOTENV_GET_SERVERIP: {
        uint32_t v = dotted(findLocked(f, "serverip"));
        return give(ubuf, v) ? 0 : -EINVAL;
    }
    case BOOTENV_SET_SERVERIP: {
        uint32_t v;
        if (!fetch(ubuf, v))
            return -EINVAL;
        return setLocked(f, "serverip", dottedText(v)) ? 0 : -ENOSPC;
    }
    case BOOTENV_GET_VAR: {
        BOOTENV_VAR v;
        if (!fetch(ubuf, v))
            return -EINVAL;
        // Index 0 and up walks the list until -ENOENT; -1 looks up the name given in the record.
        if (v.index < 0) {
            std::string name;
            if (v.index != -1 || !fieldText(v.name, name))
                return -EINVAL;
            const std::string* val = findLocked(f, name);
            if (!val)
                return -ENOENT;
            std::snprintf(v.value, sizeof v.value, "%s", val->c_str());
        } else {
            if ((size_t)v.index >= f.vars.size())
                return -ENOENT;
            const auto& e = f.vars[(size_t)v.index];
            std::snprintf(v.name, sizeof v.name, "%s", e.first.c_str());
            std::snprintf(v.value, sizeof v.value, "%s", e.second.c_str());
        }
        return give(ubuf, v) ? 0 : -EINVAL;
    }
    case BOOTENV_SET_VAR: {
        BOOTENV_VAR v;
        std::string name, value;
        if (!fetch(ubuf, v) || !fieldText(v.name, name) || !fieldText(v.value, value))
            return -EINVAL;
        // A = in the name would split elsewhere on reading: name "a=b" with value "c" would come
        // back as a with "b=c".
        if (name.empty() || name.find('=') != std::string::npos)
            return -EINVAL;
        return setLocked(f, name, value) ? 0 : -ENOSPC;
    }
    case BOOTENV_SECTOR_SIZE: {
        BOOTENV_SECTOR_SIZE_REQ r;
        if (!fetch(ubuf, r))
            return -EINVAL;
        if (r.sector < 0 || r.sector >= SIM_FLASH_SECTORS)
            return -EINVAL;
        r.size = SIM_FLASH_SECTOR_SIZE;
        return give(ubuf, r) ? 0 : -EINVAL;
    }
    case BOOTENV_SECTOR_ENV: {
        BOOTENV_SECTOR_NUM_REQ r;
        r.sector = SIM_FLASH_ENV_SECTOR;
        return give(ubuf, r) ? 0 : -EINVAL;
    }
    case BOOTENV_SECTOR_READ:
        return sectorTransfer(f, ubuf, false);
    case BOOTENV_SECTOR_WRITE:
        return sectorTransfer(f, ubuf, true);
    case BOOTENV_EMAC_REGS: {
        uint8_t regs[BOOTENV_EMACREG_SIZE];
        // Works in steps of 4 bytes, so BOOTENV_EMACREG_SIZE has to be a multiple of 4. The lock
        // is held here, so a bus model serving these reads must not call sim_bootenv_get or
        // sim_bootenv_netinfo.
        for (uint32_t off = 0; off < BOOTENV_EMACREG_SIZE; off += 4) {
            uint32_t w = sim_bus_read(SIM_EMAC_BASE + off, 4);
            std::memcpy(&regs[off], &w, 4);
        }
        return sim_user_copy_to(ubuf, regs, sizeof regs) ? -EINVAL : 0;
    }
    default:
        return -EINVAL;
    }
}

const sim_kdev_ops kOps = {envOpen, envRelease, envRead, envWrite, envIoctl};

// "env NAME": the variable's value; "env": the names in order.
int ctlEnv(int argc, char** argv, char* reply, size_t size)
{
    Flash& f = fl();
    std::lock_guard<std::mutex> g(f.lock);
    if (argc > 1) {
        const std::string* v = findLocked(f, argv[1]);
        if (!v) {
            std::snprintf(reply, size, "no such variable");
            return 1;
        }
        std::snprintf(reply, size, "%s", v->c_str());
        return 0;
    }
    std::string s;
    for (const auto& v : f.vars)
        s += (s.empty() ? "" : " ") + v.first;
    std::snprintf(reply, size, "%s", s.c_str());
    return 0;
}

} // namespace

extern "C" {

int sim_bootenv_init(const char* flashImage)
{
    Flash& f = fl();
    {
        std::lock_guard<std::mutex> g(f.lock);
        if (f.fd >= 0)
            close(f.fd);
        // Opened without O_CREAT first, so that a missing image is noticed and filled with erased
        // sectors.
        f.fd = open(flashImage, O_RDWR | O_CLOEXEC);
        if (f.fd < 0) {
            // A new board: erased flash with the shipped variables.
            f.fd = open(flashImage, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (f.fd < 0)
                return -1;
            std::vector<uint8_t> erased(SIM_FLASH_SECTOR_SIZE, 0xFF);
            for (int s = 0; s < SIM_FLASH_SECTORS; s++)
                if (pwrite(f.fd, erased.data(), erased.size(), (off_t)s * SIM_FLASH_SECTOR_SIZE) !=
                    (ssize_t)erased.size())
                    return -1;
            f.vars = kShipped;
            if (!storeLocked(f))
                return -1;
        } else {
            // Flash past the end of a shorter image reads erased, not zero.
            off_t end = lseek(f.fd, 0, SEEK_END);
            if (end < 0)
                return -1;
            std::vector<uint8_t> erased(SIM_FLASH_SECTOR_SIZE, 0xFF);
            // An image of 100000 bytes gets 62 full blocks and one of 31072 to reach 4194304.
            for (off_t at = end; at < kImageSize;) {
                size_t n = (size_t)std::min<off_t>(kImageSize - at, (off_t)erased.size());
                if (pwrite(f.fd, erased.data(), n, at) != (ssize_t)n)
                    return -1;
                at += (off_t)n;
            }
        }
        loadLocked(f);
    }
    // Registered after the list is loaded and the lock released, so the first request finds
    // variables.
    sim_ctl_register("env", ctlEnv);
    return sim_kdev_register(SIM_MAJOR_BOOTENV, "bootenv", &kOps, nullptr);
}

// Reads the sector again, so a change made to the image file from outside takes effect here.
void sim_bootenv_power_up(void)
{
    Flash& f = fl();
    std::lock_guard<std::mutex> g(f.lock);
    loadLocked(f);
}

int sim_bootenv_get(const char* name, char* out, size_t size)
{
    Flash& f = fl();
    std::lock_guard<std::mutex> g(f.lock);
    const std::string* v = findLocked(f, name ? name : "");
    if (!v)
        return -1;
    // Copied out under the lock and cut to size; out is untouched when the variable is missing.
    std::snprintf(out, size, "%s", v->c_str());
    return 0;
}

void sim_bootenv_netinfo(uint32_t* ip, uint32_t* gw, uint32_t* mask)
{
    Flash& f = fl();
    // One lock covers all three, so they cannot mix settings from before and after a
    // BOOTENV_SET_NETINFO.
    std::lock_guard<std::mutex> g(f.lock);
    *ip = dotted(findLocked(f, "ipaddr"));
    *gw = dotted(findLocked(f, "gatewayip"));
    *mask = dotted(findLocked(f, "netmask"));
}

} // extern "C"
