// Flash members of a merged file: the boot loader (with the move of an old boot environment
// to the fixed sectors at the top of flash) and the kernel.
//
// The boot-environment device addresses flash by sector number; the installed layout is
// given in flash byte addresses. FlashMap turns one into the other from the sector sizes
// the device reports. A write that does not start a sector is done as read, patch, write of
// that sector, so the rest of it is kept. Every write is checked: a failed or short flash
// write fails the member. Each member stays inside its own area: the boot loader below the
// kernel (and below a boot environment the device still keeps there), the kernel below the
// boot-environment sectors.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "management/merge_file.h"
#include "platform/bootenv.h"

namespace {

constexpr u32 kKernelAddr = 0x80000;
constexpr u32 kMacAddr = 0x3f0000; // first of the boot-environment sectors
constexpr u32 kEnvAddr = 0x3f2000;
constexpr u32 kBackupAddr = 0x3f4000;
constexpr u32 kBackup2Addr = 0x3f6000;
constexpr u32 kEnvPiece = 8192;
constexpr i32 kMaxSectors = 4096;

struct FlashMap {
    std::vector<u32> start, size;
    u32 end = 0;

    bool load()
    {
        start.clear();
        size.clear();
        end = 0;
        for (i32 n = 0; n < kMaxSectors; n++) {
            i32 s = getflashsectorsize(n);
            if (s < 1)
                break;
            start.push_back(end);
            size.push_back((u32)s);
            end += (u32)s;
        }
        return !start.empty();
    }
    // The sector holding addr, -1 outside the flash.
    i32 sectorOf(u32 addr) const
    {
        for (size_t i = 0; i < start.size(); i++)
            if (addr >= start[i] && addr - start[i] < size[i])
                return (i32)i;
        return -1;
    }
    u32 sizeAt(u32 addr) const
    {
        i32 s = sectorOf(addr);
        return s < 0 ? 0 : size[(size_t)s];
    }

    // Walks the sectors that hold length bytes from addr: piece(sector, offset in it, sector
    // size, bytes of this piece, bytes done before it) for each; true when every piece was.
    template <class Piece>
    bool eachPiece(u32 addr, u32 length, Piece piece) const
    {
        u32 done = 0;
        while (length > 0) {
            i32 s = sectorOf(addr);
            if (s < 0)
                return false;
            u32 off = addr - start[(size_t)s], sz = size[(size_t)s];
            u32 n = sz - off < length ? sz - off : length;
            if (!piece(s, off, sz, n, done))
                return false;
            addr += n;
            done += n;
            length -= n;
        }
        return true;
    }

    // Reads length bytes from addr; true when all were read.
    bool read(u32 addr, u32 length, u8* out) const
    {
        return eachPiece(addr, length, [out](i32 s, u32 off, u32 sz, u32 n, u32 done) {
            if (off == 0)
                return getflashsectordata(s, (i32)n, out + done) == (i32)n;
            std::vector<u8> sec(sz);
            if (getflashsectordata(s, (i32)sz, sec.data()) != (i32)sz)
                return false;
            std::memcpy(out + done, sec.data() + off, n);
            return true;
        });
    }

    // Writes length bytes at addr; true when all were written.
    bool write(u32 addr, u32 length, const u8* data) const
    {
        return eachPiece(addr, length, [data](i32 s, u32 off, u32 sz, u32 n, u32 done) {
            if (off == 0)
                return setflashsectordata(s, (i32)n, data + done) == (i32)n;
            // A piece inside a sector: the rest of the sector is kept.
            std::vector<u8> sec(sz);
            if (getflashsectordata(s, (i32)sz, sec.data()) != (i32)sz)
                return false;
            std::memcpy(sec.data() + off, data + done, n);
            return setflashsectordata(s, (i32)sz, sec.data()) == (i32)sz;
        });
    }
};

// Copies an old boot environment to the fixed sectors; true when every step succeeded.
bool migrateEnv(const FlashMap& fm, u32 envAddr)
{
    std::vector<u8> work(2 * kEnvPiece);
    u32 prevAddr = envAddr >= 1 && fm.sizeAt(envAddr - 1) <= envAddr ? envAddr - fm.sizeAt(envAddr - 1) : 0;
    u32 nextAddr = envAddr + fm.sizeAt(envAddr);
    bool mac = envAddr >= 1 && fm.sizeAt(envAddr - 1) > 0 && fm.read(prevAddr, kEnvPiece, work.data()) &&
               fm.write(kMacAddr, kEnvPiece, work.data());
    if (mac)
        MergeFile_printf("DeMerge:: Armboot Update MAC Write success [%d]!! \r\n", (int)kEnvPiece);
    else
        MergeFile_printf("DeMerge:: Armboot Update MAC Write Fail!! \r\n");
    bool cfg = mac && fm.read(envAddr, kEnvPiece, work.data()) && fm.write(kEnvAddr, kEnvPiece, work.data());
    if (cfg)
        MergeFile_printf("DeMerge:: Armboot Update Config Write success [%d]!! \r\n", (int)kEnvPiece);
    else
        MergeFile_printf("DeMerge:: Armboot Update Config Write Fail!! \r\n");
    bool bak = cfg && fm.read(nextAddr, 2 * kEnvPiece, work.data()) && fm.write(kBackupAddr, kEnvPiece, work.data()) &&
               fm.write(kBackup2Addr, kEnvPiece, work.data() + kEnvPiece);
    if (bak)
        MergeFile_printf("DeMerge:: Armboot Update Config backup Write success [%d]!! \r\n", (int)(2 * kEnvPiece));
    else
        MergeFile_printf("DeMerge:: Armboot Update Config backup Write Fail!! \r\n");
    if (!bak)
        return false;
    if (setbootenv("bootcmd", "bootmsp i") != 0)
        return false;
    u8 erased[16];
    std::memset(erased, 0xFF, sizeof erased);
    bool wiped = fm.write(nextAddr, sizeof erased, erased);
    MergeFile_printf("DeMerge:: Erase old env backup sector [0x%08x:%d]!! \r\n", (unsigned)nextAddr,
                     wiped ? (int)sizeof erased : -1);
    return wiped;
}

// Writes the member's data to flash from addr, one sector per step, inside [addr, limit).
// Returns the bytes written.
u32 writeImage(const FlashMap& fm, i32 fd, u32 addr, u32 limit, u32 length, const char* what)
{
    u32 done = 0;
    if (length > limit - addr)
        return 0;
    while (done < length) {
        u32 at = addr + done;
        i32 sec = fm.sectorOf(at);
        u32 sz = fm.sizeAt(at);
        if (sec < 0 || sz < 1)
            break;
        u32 n = length - done < sz ? length - done : sz;
        std::vector<u8> buf(sz);
        if (MergeFileRead(fd, n, buf.data()) != (i32)n)
            break;
        if (!fm.write(at, n, buf.data()))
            break;
        MergeFile_printf("DeMerge:: %s write [0x%08x] size %ld \r\n", what, (unsigned)at, (long)n);
        MergeStep("flash sector written");
        MergePause(50);
        done += n;
    }
    return done;
}

} // namespace

i32 MergeFlashArmboot(i32 fd, const MergedRomMember& m)
{
    FlashMap fm;
    if (!fm.load()) {
        MergeFile_printf("DeMerge:: ARM Boot Update Fail!! [%ld <==> %ld] \r\n", 0L, (long)m.length);
        return 0;
    }
    i32 envSector = getflashsectorenv();
    u32 envAddr = envSector >= 0 && envSector < (i32)fm.start.size() ? fm.start[(size_t)envSector] : 0;
    MergeFile_printf("DeMerge:: Armboot Get Env Addr [0x%08x] \r\n", (unsigned)envAddr);
    if (envSector < 0)
        return 0;
    if (envAddr != kEnvAddr && !migrateEnv(fm, envAddr))
        return 0;
    // A boot environment the device still keeps below the kernel bounds the loader too.
    u32 limit = kKernelAddr;
    if (envAddr < limit && envAddr != kEnvAddr)
        limit = envAddr;
    if (limit > fm.end)
        limit = fm.end;
    u32 done = m.length <= limit ? writeImage(fm, fd, 0, limit, m.length, "ARM Boot") : 0;
    if (done == m.length) {
        MergeFile_printf("DeMerge:: ARM Boot Update Success!! \r\n");
        return 1;
    }
    MergeFile_printf("DeMerge:: ARM Boot Update Fail!! [%ld <==> %ld] \r\n", (long)done, (long)m.length);
    return 0;
}

i32 MergeFlashKernel(i32 fd, const MergedRomMember& m)
{
    FlashMap fm;
    u32 done = 0;
    if (fm.load()) {
        u32 limit = kMacAddr < fm.end ? kMacAddr : fm.end;
        if (limit > kKernelAddr && m.length <= limit - kKernelAddr)
            done = writeImage(fm, fd, kKernelAddr, limit, m.length, "Kernel Flash");
    }
    if (done == m.length) {
        MergeFile_printf("DeMerge:: Kernel Flash Update Success!! \r\n");
        return 1;
    }
    MergeFile_printf("DeMerge::Kernel Flash Update Fail!! [%ld <==> %ld] \r\n", (long)done, (long)m.length);
    return 0;
}
