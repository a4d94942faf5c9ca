// Fault log reader and trimmer, and the symbol map lookup.
#include "platform/faultlog.h"

#include <execinfo.h>
#include <stdarg.h>
#include <time.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/board_clock.h"
#include "platform/board_root.h"

namespace {

const char kLogPath[] = "/fault_log.txt";
const char kTmpPath[] = "/_fault_log.txt";
const char kMapPath[] = "/etc/_app.map";
const u32 kMapLineMax = 255; // a map line without its newline

// Reads lines with a growing buffer; a line's length counts its newline.
class LineReader {
public:
    explicit LineReader(FILE* f) : f_(f) {}
    ~LineReader() { free(buf_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // The next line's length, or -1 at the end of the file.
    ssize_t next() { return len_ = getline(&buf_, &cap_, f_); }
    const char* text() const { return buf_; }
    bool startsWith(const char* p) const { return strncmp(buf_, p, strlen(p)) == 0; }
    // A dump delimiter may follow one carriage return left by the previous line's ending.
    bool startsWithAfterCr(const char* p) const
    {
        const char* t = buf_[0] == '\r' ? buf_ + 1 : buf_;
        return strncmp(t, p, strlen(p)) == 0;
    }
    bool isHeader() const { return startsWith(FAULT_LOG_ENTRY::header); }

private:
    FILE* f_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = -1;
};

// Copies n entries from the current position into out (cap bytes, NUL included). Sets
// *cut when they did not fit; returns the bytes copied.
i32 readEntries(FILE* f, i32 n, char* out, size_t cap, i32 keepDump, bool* cut)
{
    LineReader r(f);
    size_t used = 0;
    i32 headers = 0;
    bool inDump = false;
    *cut = false;
    if (cap > 0)
        out[0] = '\0';
    ssize_t len;
    while ((len = r.next()) >= 0) {
        if (r.isHeader()) {
            if (headers == n)
                break; // n entries complete
            headers++;
            inDump = false; // an entry boundary closes a block left open
        } else if (headers == 0) {
            continue; // before the first entry
        }
        if (!keepDump) {
            if (!inDump && r.startsWithAfterCr(FAULT_LOG_ENTRY::dumpStart))
                inDump = true;
            if (inDump) {
                if (r.startsWithAfterCr(FAULT_LOG_ENTRY::dumpEnd))
                    inDump = false;
                continue;
            }
        }
        if (used + (size_t)len + 1 > cap) {
            *cut = true;
            break;
        }
        memcpy(out + used, r.text(), (size_t)len);
        used += (size_t)len;
        out[used] = '\0';
    }
    return (i32)used;
}

std::string boardFile(const char* p) { return brd_path(p); }

// The length of the text read from offset p up to and including its newline.
long lineLenAt(FILE* f, long p)
{
    if (fseek(f, p, SEEK_SET) != 0)
        return 0;
    long n = 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        n++;
        if (c == '\n')
            break;
    }
    return n;
}

int byteAt(FILE* f, long p)
{
    if (fseek(f, p, SEEK_SET) != 0)
        return EOF;
    return fgetc(f);
}

// Copies a map line without its newline, bounded, NUL-terminated; its length.
i32 copyMapLine(const char* line, char* out)
{
    u32 n = 0;
    while (line[n] != '\0' && line[n] != '\n' && n < kMapLineMax) {
        out[n] = line[n];
        n++;
    }
    out[n] = '\0';
    return (i32)n;
}

} // namespace

// ---------------------------------------------------------------------------------------

i32 flt_getmax(FILE* f)
{
    LineReader r(f);
    i32 count = 0;
    while (r.next() >= 0)
        if (r.isHeader())
            count++;
    return count;
}

i32 flt_getsize(FILE* f)
{
    LineReader r(f);
    long largest = -1, size = -1;
    ssize_t len;
    while ((len = r.next()) >= 0) {
        if (r.isHeader()) {
            if (size > largest)
                largest = size;
            size = 0;
        }
        if (size >= 0)
            size += len;
    }
    if (size > largest)
        largest = size;
    return largest < 0 ? 0 : (i32)(largest + 80);
}

i32 flt_move(FILE* f, i32 n)
{
    if (n < 0)
        return -1;
    LineReader r(f);
    i32 headers = 0;
    long pos = ftell(f);
    while (r.next() >= 0) {
        if (r.isHeader()) {
            if (headers == n)
                return fseek(f, pos, SEEK_SET) == 0 ? 0 : -1;
            headers++;
        }
        pos = ftell(f);
    }
    return -1;
}

i32 flt_read(FILE* f, i32 n, char* out, i32 keepDump)
{
    bool cut;
    // The caller sized out from the log itself (getfaultlog -2 per entry).
    return readEntries(f, n, out, SIZE_MAX, keepDump, &cut);
}

i32 flt_getpc(FILE* f, char out[9])
{
    LineReader r(f);
    bool inEntry = false, found = false;
    ssize_t len;
    const size_t tag = strlen(FAULT_LOG_ENTRY::pcTag);
    while ((len = r.next()) >= 0) {
        if (r.isHeader()) {
            if (inEntry)
                break;
            inEntry = true;
        }
        if (!inEntry || !r.startsWith(FAULT_LOG_ENTRY::pcTag))
            continue;
        // Only a line that holds all eight characters before its end counts.
        size_t avail = strcspn(r.text() + tag, "\r\n");
        if (avail < 8)
            continue;
        memcpy(out, r.text() + tag, 8);
        out[8] = '\0';
        found = true; // the entry's last such line counts
    }
    return found ? 8 : 0;
}

i32 getfaultlog(i32 selector, i32 n, char* buffer, i32 keepDump)
{
    const std::string path = boardFile(kLogPath);
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    i32 rc;
    if (selector == FLT_SEL_COUNT) {
        rc = flt_getmax(f);
    } else if (selector == FLT_SEL_MAXSIZE) {
        rc = flt_getsize(f);
    } else if (selector == FLT_SEL_DELETE) {
        fclose(f);
        unlink(path.c_str());
        return -1;
    } else if (selector == FLT_SEL_PC) {
        if (n < 0 || !buffer)
            rc = -2;
        else if (flt_move(f, n) != 0)
            rc = -3;
        else
            rc = flt_getpc(f, buffer) == 8 ? 8 : -4;
    } else if (selector >= 0 && n > 0 && buffer) {
        if (flt_move(f, selector) != 0)
            rc = -3;
        else {
            rc = flt_read(f, n, buffer, keepDump);
            if (rc == 0)
                rc = -4;
        }
    } else {
        rc = -2;
    }
    fclose(f);
    return rc;
}

i32 resizefaultlog(i32 keep)
{
    if (keep < 1)
        return -1;
    const i32 count = getfaultlog(FLT_SEL_COUNT, 0, nullptr, 0);
    if (count < 1)
        return -2;
    if (count <= keep)
        return count;

    const std::string logPath = boardFile(kLogPath);
    const std::string tmpPath = boardFile(kTmpPath);
    FILE* out = fopen(tmpPath.c_str(), "w");
    if (!out)
        return -3;

    bool ok = false;
    FILE* in = fopen(logPath.c_str(), "r");
    const i32 size = getfaultlog(FLT_SEL_MAXSIZE, 0, nullptr, 0);
    char* buf = size > 0 ? static_cast<char*>(malloc((size_t)size)) : nullptr;
    if (in && buf) {
        ok = true;
        for (i32 e = count - keep; e < count && ok; e++) {
            bool cut = false;
            rewind(in);
            if (flt_move(in, e) != 0) { // the log shrank meanwhile
                ok = false;
                break;
            }
            i32 got = readEntries(in, 1, buf, (size_t)size, 1, &cut);
            // A trimmed log must hold every kept entry whole, or it is not written at all.
            if (cut || (got > 0 && fwrite(buf, 1, (size_t)got, out) != (size_t)got))
                ok = false;
        }
    }
    free(buf);
    if (in)
        fclose(in);
    if (fflush(out) != 0 || fsync(fileno(out)) != 0)
        ok = false;
    if (fclose(out) != 0)
        ok = false;
    if (!ok || rename(tmpPath.c_str(), logPath.c_str()) != 0) {
        unlink(tmpPath.c_str());
        return -4;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Symbol map

u32 sym_getend(FILE* f)
{
    if (fseek(f, 0, SEEK_END) != 0)
        return 0;
    const long size = ftell(f);
    if (size <= 0)
        return 0;
    // Back from the end to the last line of more than 2 characters, then to the newline
    // before it; a map of one line has none, and the scan stops at the file's start.
    long p = size - 1;
    while (p >= 0 && lineLenAt(f, p) <= 2)
        p--;
    if (p < 0)
        return 0;
    while (p > 0 && byteAt(f, p - 1) != '\n')
        p--;
    if (fseek(f, p, SEEK_SET) != 0)
        return 0;

    char line[kMapLineMax + 2];
    if (!fgets(line, sizeof line, f))
        return 0;
    unsigned int end = 0;
    if (strlen(line) <= 14 || line[9] != 'A' || strncmp(line + 11, "_end", 4) != 0 || sscanf(line, "%08x", &end) != 1)
        return 0;
    return (u32)end;
}

i32 sym_getsymbol(FILE* f, u32 pc, char* out)
{
    rewind(f);
    LineReader r(f);
    std::string below; // the last line whose address is below pc
    while (r.next() >= 0) {
        unsigned int addr;
        if (sscanf(r.text(), "%08x", &addr) != 1)
            continue;
        if ((u32)addr == pc)
            return copyMapLine(r.text(), out);
        if ((u32)addr > pc)
            return below.empty() ? 0 : copyMapLine(below.c_str(), out);
        below.assign(r.text());
    }
    return 0;
}

i32 getsymbol(const char* pcText, char* out)
{
    FILE* f = fopen(boardFile(kMapPath).c_str(), "r");
    if (!f)
        return -1;
    unsigned int pc = 0;
    i32 rc;
    u32 end = sym_getend(f);
    if (end == 0)
        rc = -2;
    else if (!pcText || !out || sscanf(pcText, "%08x", &pc) != 1)
        rc = -4;
    else if ((u32)pc > end)
        rc = -3;
    else {
        rc = sym_getsymbol(f, (u32)pc, out);
        if (rc == 0)
            rc = -4;
    }
    fclose(f);
    return rc;
}

i32 f_vfscanf(FILE* f, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = vfscanf(f, format, ap);
    va_end(ap);
    return rc;
}

i32 flt_record(const char* what)
{
    void* frames[32];
    int n = backtrace(frames, 32);
    FILE* f = fopen(boardFile(kLogPath).c_str(), "a");
    if (!f)
        return -1;
    time_t now = brd_time();
    struct tm tmv;
    char stamp[32] = "?";
    if (localtime_r(&now, &tmv))
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    fprintf(f, "%s%s ===\n", FAULT_LOG_ENTRY::header, stamp);
    fprintf(f, "%s\n", what ? what : "");
    // The caller of the writer is where the fault was noticed.
    uintptr_t pc = n > 1 ? (uintptr_t)frames[1] : 0;
    fprintf(f, "%s%08lx\n", FAULT_LOG_ENTRY::pcTag, (unsigned long)(pc & 0xFFFFFFFFu));
    fprintf(f, "%s\n", FAULT_LOG_ENTRY::dumpStart);
    char** names = backtrace_symbols(frames, n);
    for (int i = 1; i < n; i++) {
        if (names)
            fprintf(f, " [%02d] %s\n", i - 1, names[i]);
        else
            fprintf(f, " [%02d] %p\n", i - 1, frames[i]);
    }
    free(names);
    fprintf(f, "%s\n", FAULT_LOG_ENTRY::dumpEnd);
    int bad = ferror(f);
    if (fclose(f) != 0 || bad)
        return -1;
    return 0;
}
