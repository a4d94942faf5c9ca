// The parameter store: a RAM image of the newer of two alternating files, written back into
// the older one on commit.
//
// Power-cut safety rests on two rules: a commit only ever overwrites the copy that is NOT
// loaded (so the last committed copy stays intact while the other is torn), and a commit
// counts as done only once the written copy has been flushed to the medium and reads back
// as the newer valid copy. A torn copy fails its CRC or its length and is repaired from the
// intact one at the next load.
#include "platform/config.h"

#include "platform/board_root.h"
#include "platform/mt_print.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- CRC-16/KERMIT -------------------------------------------------------------------------

struct CrcTable {
    u16 v[256];
    constexpr CrcTable() : v()
    {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int b = 0; b < 8; ++b)
                c = (c & 1) ? (c >> 1) ^ 0x8408u : c >> 1;
            v[i] = static_cast<u16>(c);
        }
    }
};
constexpr CrcTable kCrc;
const u16* const awEccCrc16Table = kCrc.v;
static_assert(CrcTable().v[1] == 0x1189, "CRC-16/KERMIT table");

// ---- File layout ---------------------------------------------------------------------------

// ConfigFileImage: both files, multi-byte fields little-endian (read and written byte by byte).
struct ConfigFileImage {
    u8 crc[2];                        // EccCrc16 from 0 over bytes 2..8191
    u8 generation[2];                 // 4..65278
    u8 records[CONFIG_FILE_SIZE - 4]; // ConfigRecords, a terminator, 0xFF filler
};
static_assert(sizeof(ConfigFileImage) == CONFIG_FILE_SIZE, "store file layout");

// ConfigRecord: this header, then the name and its NUL, then the value and its NUL. A name
// length of 0 ends the list.
struct ConfigRecord {
    u8 nameLen;  // with the NUL
    u8 valueLen; // with the NUL
    u8 zero[2];
};
static_assert(sizeof(ConfigRecord) == 4, "store record layout");

constexpr u32 kGenOff = offsetof(ConfigFileImage, generation);
constexpr u32 kRecordsOff = offsetof(ConfigFileImage, records);
constexpr u32 kRecHdr = sizeof(ConfigRecord);

// ---- Store state (all of it guarded by g_mtxConfig) ----------------------------------------

std::recursive_mutex g_mtxConfig;
u8* g_pcfConfig = nullptr;     // RAM image: header and records; null until the first load
u32 g_wConfigBufferLength = 0; // multiple of 256, at most 8192
u32 g_bChanged = 0;            // a record was added or deleted since the last load
// 1 or 2: the file the image came from. 0: the files could not be opened, so the image is
// an empty store in RAM only; reads see an empty store and a commit is refused, because the
// generation of what the files hold is unknown and a write could shadow newer data.
u32 g_iWhichFpLoaded = 0;

// Side buffers of the load and the commit (under the lock, so one set is enough).
u8 s_abFile[2][CONFIG_FILE_SIZE];
u8 s_abOut[CONFIG_FILE_SIZE];

const char* const kPath[2] = {"/home/config1", "/home/config2"};

typedef std::lock_guard<std::recursive_mutex> StoreLock;

u16 _ConfigRd16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

void _ConfigWr16(u8* p, u16 v)
{
    p[0] = static_cast<u8>(v & 0xFF);
    p[1] = static_cast<u8>(v >> 8);
}

bool _ConfigGenValid(u16 g) { return g >= CONFIG_GEN_FIRST && g <= CONFIG_GEN_LAST; }

std::string _ConfigPath(int fileNo) { return brd_path(kPath[fileNo - 1]); }

// ---- Record walking ------------------------------------------------------------------------

// Checks the record list of an image of len bytes and finds its terminator. Every record
// must lie inside the image with both texts NUL-terminated, and the terminator's 4-byte
// header must fit too; false otherwise (then nothing in the image may be trusted).
bool _ConfigWalk(const u8* img, u32 len, u32* termOut)
{
    u32 p = kRecordsOff;
    for (;;) {
        if (p + kRecHdr > len)
            return false;
        u32 n = img[p + offsetof(ConfigRecord, nameLen)];
        if (n == 0) {
            *termOut = p;
            return true;
        }
        u32 v = img[p + offsetof(ConfigRecord, valueLen)];
        if (v == 0 || p + kRecHdr + n + v > len)
            return false;
        if (img[p + kRecHdr + n - 1] != 0 || img[p + kRecHdr + n + v - 1] != 0)
            return false;
        p += kRecHdr + n + v;
    }
}

// Offset of the terminator of the RAM image (the image is checked whenever it is built).
u32 _ConfigEnd()
{
    u32 t = 4;
    if (!_ConfigWalk(g_pcfConfig, g_wConfigBufferLength, &t))
        t = 4; // cannot happen: every image is walked when it is made
    return t;
}

// Offset of the first record named name (nameLen characters), or 0 when there is none.
u32 _ConfigFind(const char* name, u32 nameLen)
{
    u32 end = _ConfigEnd();
    for (u32 p = 4; p < end; p += 4 + g_pcfConfig[p] + g_pcfConfig[p + 1]) {
        if (g_pcfConfig[p] == nameLen + 1 && std::memcmp(g_pcfConfig + p + 4, name, nameLen) == 0 &&
            g_pcfConfig[p + 4 + nameLen] == 0)
            return p;
    }
    return 0;
}

// ---- Image management ----------------------------------------------------------------------

void _ConfigDropImage()
{
    std::free(g_pcfConfig);
    g_pcfConfig = nullptr;
    g_wConfigBufferLength = 0;
}

// Replaces the image by len bytes of src (len a multiple of 256). False when memory is out.
bool _ConfigSetImage(const u8* src, u32 len)
{
    u8* img = static_cast<u8*>(std::malloc(len));
    if (!img)
        return false;
    std::memcpy(img, src, len);
    _ConfigDropImage();
    g_pcfConfig = img;
    g_wConfigBufferLength = len;
    return true;
}

// The empty store: generation 4, terminator at 4, 0xFF after it, CRC over bytes 2..8191.
void _ConfigBuildEmpty(u8* buf)
{
    std::memset(buf, 0xFF, CONFIG_FILE_SIZE);
    _ConfigWr16(buf + kGenOff, CONFIG_GEN_FIRST);
    buf[kRecordsOff] = 0;
    buf[kRecordsOff + 1] = 0;
    _ConfigWr16(buf, EccCrc16(0, buf + kGenOff, CONFIG_FILE_SIZE - kGenOff));
}

// Holds an empty store in RAM (when even that fails there is no image, and the next
// operation loads again).
void _ConfigSetEmptyImage()
{
    _ConfigBuildEmpty(s_abOut);
    if (!_ConfigSetImage(s_abOut, CONFIG_BLOCK))
        _ConfigDropImage();
}

// ---- File helpers --------------------------------------------------------------------------

// Makes a newly created directory entry durable.
void _ConfigSyncDir()
{
    int d = open(brd_path("/home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
}

// Writes the 8192 bytes of buf over the file from its start, cuts a longer file back to
// 8192 bytes and flushes it to the medium. Bytes written, or the negated error number.
i32 _ConfigWriteFile(int fd, const u8* buf)
{
    u32 done = 0;
    while (done < CONFIG_FILE_SIZE) {
        ssize_t w = pwrite(fd, buf + done, CONFIG_FILE_SIZE - done, static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (w == 0)
            return -EIO;
        done += static_cast<u32>(w);
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(CONFIG_FILE_SIZE) &&
        ftruncate(fd, CONFIG_FILE_SIZE) != 0)
        return -errno;
    if (fsync(fd) != 0)
        return -errno;
    return static_cast<i32>(done);
}

// Reads a whole store file into buf. 0 when it is a regular file of exactly 8192 bytes and
// all of them were read, else -1.
int _ConfigReadFile(int fd, u8* buf)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(CONFIG_FILE_SIZE))
        return -1;
    u32 got = 0;
    while (got < CONFIG_FILE_SIZE) {
        ssize_t r = pread(fd, buf + got, CONFIG_FILE_SIZE - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        got += static_cast<u32>(r);
    }
    return 0;
}

// Checks a store file read into buf; prints "file N fail!" for a damaged one. On success
// sets the terminator's offset.
bool _ConfigFileValid(int fileNo, int readResult, const u8* buf, u32* term)
{
    if (readResult != 0 || _ConfigRd16(buf) != EccCrc16(0, buf + kGenOff, CONFIG_FILE_SIZE - kGenOff)) {
        mt_printf("file %d fail!\n\r", fileNo);
        return false;
    }
    if (!_ConfigGenValid(_ConfigRd16(buf + kGenOff)))
        return false;
    if (!_ConfigWalk(buf, CONFIG_FILE_SIZE, term)) {
        // A matching CRC over a list that runs off the file: never trust it.
        mt_printf("file %d fail!\n\r", fileNo);
        return false;
    }
    return true;
}

// Which of two valid files is newer: 4 follows 65278; otherwise the higher number;
// equal numbers choose file 1.
int _ConfigNewer(u16 gen1, u16 gen2)
{
    if (gen1 == CONFIG_GEN_FIRST && gen2 == CONFIG_GEN_LAST)
        return 1;
    if (gen1 == CONFIG_GEN_LAST && gen2 == CONFIG_GEN_FIRST)
        return 2;
    return gen2 > gen1 ? 2 : 1;
}

// Creates a store file anew unless it already has the right length. 0, or 1 when the file
// cannot be created.
int _ConfigCreateFile(const std::string& path, u32 size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size);
        close(fd);
        if (ok)
            return 0;
        mt_printf("_ConfigCreateFile: remove file\n\r");
        unlink(path.c_str());
    }
    mt_printf("_ConfigCreateFile: create=%s\n\r", path.c_str());
    // Owned by the running user and readable by nobody else: the store holds secrets.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    fchmod(fd, 0600);
    close(fd);
    _ConfigSyncDir();
    return 0;
}

// Writes the empty store into both files (create and truncate). 0, or -1 when a file could
// not be written.
i32 _ConfigWriteEmptyPair()
{
    _ConfigBuildEmpty(s_abOut);
    i32 rc = 0;
    for (int f = 1; f <= 2; ++f) {
        int fd = open(_ConfigPath(f).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || _ConfigWriteFile(fd, s_abOut) != static_cast<i32>(CONFIG_FILE_SIZE))
            rc = -1;
        if (fd >= 0)
            close(fd);
    }
    _ConfigSyncDir();
    return rc;
}

// ---- Load ----------------------------------------------------------------------------------

void _ConfigLoadFile()
{
    StoreLock lock(g_mtxConfig);
    _ConfigDropImage();
    g_bChanged = 0;

    int fd[2];
    for (int i = 0; i < 2; ++i) {
        std::string path = _ConfigPath(i + 1);
        fd[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd[i] < 0) {
            _ConfigCreateFile(path, CONFIG_FILE_SIZE);
            fd[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    if (fd[0] < 0 || fd[1] < 0) {
        for (int i = 0; i < 2; ++i)
            if (fd[i] >= 0)
                close(fd[i]);
        std::fputs("!! Unable to open config files\n", stdout);
        _ConfigSetEmptyImage();
        g_iWhichFpLoaded = 0;
        return;
    }

    bool valid[2];
    u32 term[2] = {4, 4};
    for (int i = 0; i < 2; ++i)
        valid[i] = _ConfigFileValid(i + 1, _ConfigReadFile(fd[i], s_abFile[i]), s_abFile[i], &term[i]);

    if (!valid[0] && !valid[1]) {
        // Everything is lost: start both files afresh. Written here rather than through
        // ConfigClearAll, whose reload would come back here if the medium refuses writes.
        for (int i = 0; i < 2; ++i)
            close(fd[i]);
        mt_printf("**ConfigClearAll**\n");
        _ConfigWriteEmptyPair();
        _ConfigSetEmptyImage();
        g_iWhichFpLoaded = 1; // both hold generation 4 now; equal numbers load file 1
        return;
    }

    int which;
    if (valid[0] && valid[1])
        which = _ConfigNewer(_ConfigRd16(s_abFile[0] + kGenOff), _ConfigRd16(s_abFile[1] + kGenOff));
    else
        which = valid[0] ? 1 : 2;
    const u8* src = s_abFile[which - 1];

    // The image holds the records and the terminator's header, rounded up to 256 bytes.
    u32 need = term[which - 1] + 4;
    u32 len = ((need + CONFIG_BLOCK - 1) / CONFIG_BLOCK) * CONFIG_BLOCK;
    if (!_ConfigSetImage(src, len)) {
        _ConfigSetEmptyImage();
        which = 0;
    }
    g_iWhichFpLoaded = static_cast<u32>(which);

    if (which != 0 && valid[0] != valid[1]) {
        // Repair the damaged copy from the sound one.
        int bad = 3 - which;
        int wfd = open(_ConfigPath(bad).c_str(), O_WRONLY | O_CLOEXEC);
        if (wfd < 0) {
            mt_printf("recovery file open error!\n\r");
        } else {
            mt_printf("recovery config%d(fd=%d) from config%d(fd=%d)\n\r", bad, wfd, which, fd[which - 1]);
            i32 w = _ConfigWriteFile(wfd, src);
            mt_printf("recovery size=%d<-%d\n\r", w, static_cast<int>(CONFIG_FILE_SIZE));
            close(wfd);
        }
    }
    for (int i = 0; i < 2; ++i)
        close(fd[i]);
}

// Loads when no image is held; with retry also when the image is a RAM-only empty store
// that holds no changes yet (the files may have become readable since).
void _ConfigEnsureLoaded(bool retry)
{
    if (!g_pcfConfig || (retry && g_iWhichFpLoaded == 0 && !g_bChanged))
        _ConfigLoadFile();
}

// ---- Record changes ------------------------------------------------------------------------

// Deletes the first record named name. 0, or 2 when there is none.
ConfigResult _ConfigDeleteParam(const char* name)
{
    StoreLock lock(g_mtxConfig);
    _ConfigEnsureLoaded(false);
    if (!g_pcfConfig)
        return CONFIG_NOT_FOUND;
    u32 nameLen = static_cast<u32>(strnlen(name, CONFIG_MAX_TEXT + 1));
    u32 p = _ConfigFind(name, nameLen);
    if (p == 0)
        return CONFIG_NOT_FOUND;
    u32 size = 4 + g_pcfConfig[p] + g_pcfConfig[p + 1];
    std::memmove(g_pcfConfig + p, g_pcfConfig + p + size, g_wConfigBufferLength - p - size);
    std::memset(g_pcfConfig + g_wConfigBufferLength - size, 0xFF, size);
    g_bChanged = 1;
    return CONFIG_OK;
}

// Length the image must have to append a record of these text lengths after a terminator
// at end; more than 8192 when it cannot fit. The record and the new terminator behind it
// must leave at least one byte of the image free.
u32 _ConfigLengthFor(u32 end, u32 nameLen, u32 valueLen)
{
    u32 need = end + nameLen + valueLen + 10;
    if (need < g_wConfigBufferLength)
        return g_wConfigBufferLength;
    return ((need / CONFIG_BLOCK) + 1) * CONFIG_BLOCK;
}

// Appends a record at the end of the list. 0, 1 when it does not fit, 3 when a text is too
// long.
ConfigResult _ConfigAddParam(const char* name, const char* value)
{
    StoreLock lock(g_mtxConfig);
    u32 nameLen = static_cast<u32>(strnlen(name, CONFIG_MAX_TEXT + 1));
    u32 valueLen = static_cast<u32>(strnlen(value, CONFIG_MAX_TEXT + 1));
    if (nameLen > CONFIG_MAX_TEXT || valueLen > CONFIG_MAX_TEXT)
        return CONFIG_TOO_LONG;
    _ConfigEnsureLoaded(false);
    if (!g_pcfConfig)
        return CONFIG_NO_ROOM;
    u32 end = _ConfigEnd();
    u32 len = _ConfigLengthFor(end, nameLen, valueLen);
    if (len > CONFIG_FILE_SIZE)
        return CONFIG_NO_ROOM;
    if (len > g_wConfigBufferLength) {
        u8* img = static_cast<u8*>(std::realloc(g_pcfConfig, len));
        if (!img)
            return CONFIG_NO_ROOM;
        std::memset(img + g_wConfigBufferLength, 0xFF, len - g_wConfigBufferLength);
        g_pcfConfig = img;
        g_wConfigBufferLength = len;
    }
    u32 need = end + nameLen + valueLen + 10;
    u8* r = g_pcfConfig + end;
    std::memset(r, 0, need - end); // header, texts and the new terminator
    r[0] = static_cast<u8>(nameLen + 1);
    r[1] = static_cast<u8>(valueLen + 1);
    std::memcpy(r + 4, name, nameLen);
    std::memcpy(r + 4 + nameLen + 1, value, valueLen);
    g_bChanged = 1;
    return CONFIG_OK;
}

} // namespace

// ---- Public operations ---------------------------------------------------------------------

u16 EccCrc16(u16 crc, const u8* data, int length)
{
    if (!data)
        return crc;
    for (int i = 0; i < length; ++i)
        crc = static_cast<u16>((crc >> 8) ^ awEccCrc16Table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

i32 ConfigParamInit()
{
    StoreLock lock(g_mtxConfig);
    mkdir(brd_path("/home").c_str(), 0755); // a fresh board root has none yet
    _ConfigDropImage();
    g_bChanged = 0;
    g_iWhichFpLoaded = 0;
    if (_ConfigCreateFile(_ConfigPath(1), CONFIG_FILE_SIZE) != 0)
        mt_printf("ConfigParamInit: ST1, open(1) fail!\n\r");
    if (_ConfigCreateFile(_ConfigPath(2), CONFIG_FILE_SIZE) != 0)
        mt_printf("ConfigParamInit: ST1, open(2) fail!\n\r");
    _ConfigLoadFile();
    if (g_iWhichFpLoaded == 0)
        mt_printf("!! Init, Unable to open config files");
    return 0;
}

ConfigResult ConfigGetParam(const char* name, char* buffer, u16 size)
{
    if (!name)
        return CONFIG_NOT_FOUND;
    u32 nameLen = static_cast<u32>(strnlen(name, CONFIG_MAX_TEXT + 1));
    if (nameLen > CONFIG_MAX_TEXT)
        return CONFIG_NOT_FOUND; // no such name can be stored
    StoreLock lock(g_mtxConfig);
    _ConfigEnsureLoaded(false);
    if (!g_pcfConfig)
        return CONFIG_NOT_FOUND;
    u32 p = _ConfigFind(name, nameLen);
    if (p == 0)
        return CONFIG_NOT_FOUND;
    u32 v = g_pcfConfig[p + 1];
    if (!buffer || v >= size)
        return CONFIG_BUF_SMALL;
    std::memcpy(buffer, g_pcfConfig + p + 4 + g_pcfConfig[p], v);
    return CONFIG_OK;
}

ConfigResult ConfigSetParam(const char* name, const char* value)
{
    if (!name)
        return CONFIG_NOT_FOUND;
    u32 nameLen = static_cast<u32>(strnlen(name, CONFIG_MAX_TEXT + 1));
    u32 valueLen = value ? static_cast<u32>(strnlen(value, CONFIG_MAX_TEXT + 1)) : 0;
    if (nameLen > CONFIG_MAX_TEXT || valueLen > CONFIG_MAX_TEXT)
        return CONFIG_TOO_LONG;

    StoreLock lock(g_mtxConfig);
    _ConfigEnsureLoaded(true);
    if (!g_pcfConfig)
        return CONFIG_NO_ROOM;
    u32 p = _ConfigFind(name, nameLen);
    if (valueLen == 0) {
        if (p != 0)
            _ConfigDeleteParam(name);
        return CONFIG_OK;
    }
    u32 oldSize = 0;
    if (p != 0) {
        u32 n = g_pcfConfig[p];
        u32 v = g_pcfConfig[p + 1];
        if (v == valueLen + 1 && std::memcmp(g_pcfConfig + p + 4 + n, value, valueLen) == 0)
            return CONFIG_OK;
        oldSize = 4 + n + v;
    }
    // Refuse before deleting: a value that does not fit must leave the old one in place.
    if (_ConfigLengthFor(_ConfigEnd() - oldSize, nameLen, valueLen) > CONFIG_FILE_SIZE)
        return CONFIG_NO_ROOM;
    if (p != 0)
        _ConfigDeleteParam(name);
    return _ConfigAddParam(name, value);
}

i32 ConfigCommit()
{
    StoreLock lock(g_mtxConfig);
    if (!g_bChanged)
        return 0;
    if (g_iWhichFpLoaded == 0) {
        // The files could not be read at the load, so writing either could bury newer data.
        mt_printf("-ConfigCommit: write error2=%d\n\r", -EBADF);
        return -1;
    }
    u32 target = g_iWhichFpLoaded == 1 ? 2 : 1;

    std::memcpy(s_abOut, g_pcfConfig, g_wConfigBufferLength);
    std::memset(s_abOut + g_wConfigBufferLength, 0xFF, CONFIG_FILE_SIZE - g_wConfigBufferLength);
    u32 gen = _ConfigRd16(g_pcfConfig + kGenOff) + 1u;
    if (gen > CONFIG_GEN_LAST)
        gen = CONFIG_GEN_FIRST;
    _ConfigWr16(s_abOut + kGenOff, static_cast<u16>(gen));
    _ConfigWr16(s_abOut, EccCrc16(0, s_abOut + kGenOff, CONFIG_FILE_SIZE - kGenOff));

    std::string path = _ConfigPath(static_cast<int>(target));
    bool created = false;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    i32 w = fd < 0 ? -errno : _ConfigWriteFile(fd, s_abOut);
    if (fd >= 0 && close(fd) != 0 && w == static_cast<i32>(CONFIG_FILE_SIZE))
        w = -errno;
    if (created)
        _ConfigSyncDir(); // a new file counts only once its directory entry is durable too
    if (w != static_cast<i32>(CONFIG_FILE_SIZE)) {
        mt_printf("-ConfigCommit: write error2=%d\n\r", w < 0 ? w : -EIO);
        return -1; // image, generation and the changed mark stay as they were
    }

    // Reload, and count the commit as done only when the written copy is what loads.
    u8* kept = g_pcfConfig;
    u32 keptLen = g_wConfigBufferLength;
    u32 keptWhich = g_iWhichFpLoaded;
    g_pcfConfig = nullptr;
    g_wConfigBufferLength = 0;
    _ConfigLoadFile();
    if (g_iWhichFpLoaded != target || !g_pcfConfig || _ConfigRd16(g_pcfConfig + kGenOff) != gen) {
        _ConfigDropImage();
        g_pcfConfig = kept;
        g_wConfigBufferLength = keptLen;
        g_iWhichFpLoaded = keptWhich;
        g_bChanged = 1;
        mt_printf("-ConfigCommit: write error2=%d\n\r", -EIO);
        return -1;
    }
    std::free(kept);
    return 0;
}

i32 ConfigClearAll()
{
    mt_printf("**ConfigClearAll**\n");
    StoreLock lock(g_mtxConfig);
    i32 rc = _ConfigWriteEmptyPair();
    _ConfigLoadFile();
    return rc;
}

ConfigResult ConfigGetParamName(int index, char* buffer, u16 size)
{
    StoreLock lock(g_mtxConfig);
    _ConfigEnsureLoaded(false);
    if (!g_pcfConfig || index < 1)
        return CONFIG_NOT_FOUND;
    u32 end = _ConfigEnd();
    int i = 1;
    for (u32 p = 4; p < end; p += 4 + g_pcfConfig[p] + g_pcfConfig[p + 1], ++i) {
        if (i != index)
            continue;
        const char* nm = reinterpret_cast<const char*>(g_pcfConfig + p + 4);
        u32 len = static_cast<u32>(strnlen(nm, g_pcfConfig[p]));
        if (!buffer || len + 1 >= size)
            return CONFIG_BUF_SMALL;
        std::memcpy(buffer, nm, len + 1);
        return CONFIG_OK;
    }
    return CONFIG_NOT_FOUND;
}

ConfigResult ConfigGetInfo(u32* total, u32* used)
{
    StoreLock lock(g_mtxConfig);
    _ConfigEnsureLoaded(false);
    u32 end = 4;
    if (!g_pcfConfig || !_ConfigWalk(g_pcfConfig, g_wConfigBufferLength, &end))
        return CONFIG_NOT_FOUND;
    if (total)
        *total = CONFIG_FILE_SIZE;
    if (used)
        *used = end - 4;
    return CONFIG_OK;
}

i32 configTestFuncWrite(int file, int offset, const u8* buf, int len)
{
    StoreLock lock(g_mtxConfig);
    int fd = open(_ConfigPath(file == 0 ? 1 : 2).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    i32 rc = -100;
    if (offset == -1) {
        std::memset(s_abOut, 0xFF, CONFIG_FILE_SIZE);
        rc = _ConfigWriteFile(fd, s_abOut) == static_cast<i32>(CONFIG_FILE_SIZE) ? static_cast<i32>(CONFIG_FILE_SIZE)
                                                                                 : -3;
    } else if (offset >= 0 && offset < static_cast<int>(CONFIG_FILE_SIZE) && buf && len > 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(CONFIG_FILE_SIZE)) {
            rc = -4;
        } else {
            int n =
                len < static_cast<int>(CONFIG_FILE_SIZE) - offset ? len : static_cast<int>(CONFIG_FILE_SIZE) - offset;
            ssize_t w = pwrite(fd, buf, static_cast<size_t>(n), offset);
            rc = (w == n && fsync(fd) == 0) ? n : -5;
        }
    }
    close(fd);
    mt_printf("configTestFuncWrite, return=%d\n", rc);
    return rc;
}
