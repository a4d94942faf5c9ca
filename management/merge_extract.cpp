// Copying one member's data out of a merged file, stored or gzip-compressed.
//
// A compressed member is inflated from exactly its own bytes (never from what follows it in
// the file) and must give exactly the length its name field declares, ending its gzip
// stream there; anything else is refused, so a damaged member can neither overrun the
// target nor leave a short file that looks complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <new>

#include "management/merge_file.h"

namespace {

u32 be32(const u8* b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]; }

// Writes one piece to the target; false when it did not take the whole piece. Flushes to
// storage after every 200 pieces.
bool putPiece(int out, const char* target, const u8* data, u32 n, int& sinceFlush)
{
    i32 w = MergeFileWrite(out, n, data);
    if (w != (i32)n) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file write error [%d=%d] \r\n", target, (int)n,
                         (int)w);
        return false;
    }
    MergeStep("piece written");
    if (++sinceFlush > 200) {
        fsync(out);
        sinceFlush = 0;
    }
    MergePause(10);
    return true;
}

// Stored data: length bytes from fd. Returns the bytes written.
u32 copyStored(int fd, int out, const char* target, u32 length, u8* buf)
{
    u32 done = 0;
    int counter = 0;
    while (done < length) {
        u32 want = length - done < MERGE_PIECE ? length - done : MERGE_PIECE;
        i32 n = MergeFileRead(fd, want, buf);
        if (n <= 0) {
            // The file ends inside the member: nothing more will come.
            if (n < 0 || ++counter > 300)
                break;
            MergePause(10);
            continue;
        }
        if (!putPiece(out, target, buf, (u32)n, counter))
            break;
        done += (u32)n;
    }
    return done;
}

// Compressed data: inflates the member's length bytes; true only when the gzip stream
// ends exactly at the declared length.
bool copyInflated(int fd, int out, const char* target, u32 length, u32 declared, u8* inBuf)
{
    std::unique_ptr<u8[]> outBuf(new (std::nothrow) u8[MERGE_PIECE]);
    if (!outBuf)
        return false;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] Zip file open error \r\n", target);
        return false;
    }
    u32 inLeft = length, written = 0;
    int counter = 0, rc = Z_OK;
    bool ok = true;
    while (ok && rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (inLeft == 0) {
                ok = false; // the member's bytes ended before the stream did
                break;
            }
            u32 want = inLeft < MERGE_PIECE ? inLeft : MERGE_PIECE;
            i32 n = MergeFileRead(fd, want, inBuf);
            if (n <= 0) {
                ok = false;
                break;
            }
            inLeft -= (u32)n;
            z.next_in = inBuf;
            z.avail_in = (uInt)n;
        }
        z.next_out = outBuf.get();
        z.avail_out = MERGE_PIECE;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            ok = false;
            break;
        }
        u32 got = MERGE_PIECE - z.avail_out;
        if (got > declared - written) {
            ok = false; // more than declared: refuse before anything is written past it
            break;
        }
        if (got && !putPiece(out, target, outBuf.get(), got, counter))
            ok = false;
        written += got;
    }
    inflateEnd(&z);
    return ok && rc == Z_STREAM_END && written == declared;
}

} // namespace

i32 ExtractFromMergedFile(i32* fd, const char* target, u32 length, u16 compress, const char* mergedPath,
                          const u8* nameField)
{
    if (!target || !*target) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - Invalid file name \r\n");
        return 0;
    }
    if (!fd || *fd < 0)
        return 0;
    off_t start = lseek(*fd, 0, SEEK_CUR);
    struct stat st;
    // The member's data must lie inside the file.
    bool inside = start >= 0 && fstat(*fd, &st) == 0 && (u64)start + length <= (u64)st.st_size;
    int out = MergeFileOpen(target, O_RDWR | O_CREAT | O_TRUNC);
    if (out < 0) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file open error \r\n", target);
        return 0;
    }
    std::unique_ptr<u8[]> buf(new (std::nothrow) u8[MERGE_PIECE]);
    bool ok = false;
    u32 total = length;
    if (compress == 1) {
        if (!mergedPath || !nameField) {
            MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] Zip Info is not included \r\n", target);
            MergeFileClose(out);
            MergeFileRemove(target);
            return 0;
        }
        total = be32(nameField + 16);
        ok = buf && inside && copyInflated(*fd, out, target, length, total, buf.get());
        // Behind the member whatever the stream held.
        if (start >= 0 && lseek(*fd, start + (off_t)length, SEEK_SET) != start + (off_t)length) {
            MergeFile_printf("DeMerge:: After Unzip, File seek Fail - [%s] \r\n", mergedPath);
            ok = false;
        }
    } else {
        ok = buf && inside && copyStored(*fd, out, target, length, buf.get()) == length;
    }
    ok = fsync(out) == 0 && ok;
    MergeStep("target synced");
    ok = close(out) == 0 && ok;
    if (ok) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] [%d]file extraction success \r\n", target,
                         (int)length);
        return 1;
    }
    MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file extraction fail \r\n", target);
    MergeFileRemove(target);
    return 0;
}
