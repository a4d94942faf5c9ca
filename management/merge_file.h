// The merged firmware file: its format, its checking layer, the installer DeMergeFile, the
// bank logic of the two application images and the file routines that the installer and the
// container unpackers share. Every path taken here is a board path (placed under the board
// root by brd_path).
//
// Format (all numbers big-endian): a 32-byte header (magic "KorvoROM", revision at 10,
// member count at 16, body length at 24, CRC-32 of the body at 28), then the members one
// after the other, each a 36-byte header (tag "ALYH", type at 4, compression at 6, four
// version characters at 8, a 20-byte name at 12, data length at 32) and its data.
#ifndef VEXA_MANAGEMENT_MERGE_FILE_H
#define VEXA_MANAGEMENT_MERGE_FILE_H

#include <string>
#include <vector>

#include "platform/types.h"

constexpr u32 MERGED_ROM_HEADER_SIZE = 32;
constexpr u32 MERGED_ROM_MEMBER_SIZE = 36;
constexpr u32 MERGE_PIECE = 16384; // files move in pieces of at most this many bytes

enum MergedRomMemberType : u16 {
    MR_ARMBOOT = 0,
    MR_BOOTAPP = 1,
    MR_MSP = 2,
    MR_CSP = 3,
    MR_HTML = 4,
    MR_APPROM = 5,
    MR_ETC = 6,
    MR_HOME = 7,
    MR_KERNEL = 8,
    MR_SHELL = 9,
    MR_TAR = 10,
    MR_THIRDPARTY = 11,
    MR_TYPES = 12, // types from here on are passed over
};

struct MergedRomHeader {
    u8 magic[8];
    u8 revision;
    u16 count;
    u32 length;
    u32 crc;
};

struct MergedRomMember {
    u8 tag[4];
    u16 type;
    u16 compress; // 1: the data is a gzip stream
    u8 version[4];
    u8 name[20]; // bytes 16..19: device numbers (type 7) or the inflated length (compressed)
    u32 length;  // bytes of data in the file
};

// Byte-wise readers and writers of the two headers.
MergedRomHeader MergedRomHeaderRead(const u8* b);
void MergedRomHeaderWrite(const MergedRomHeader& h, u8* b);
MergedRomMember MergedRomMemberRead(const u8* b);
void MergedRomMemberWrite(const MergedRomMember& m, u8* b);

// True when name is one safe file-name component: not empty, not "." or "..", no '/', no
// control characters. Names of members and container entries become paths only then.
bool MergeNameIsSafe(const std::string& name);

// The checking layer: reads a merged file's header and walks its members without
// installing or running anything. The installer acts only on what it found.
enum MergeCheckStatus : i32 {
    MC_OK = 0,             // header read, board issue fits, body length and CRC right
    MC_READ_ERROR = 1,     // the 32-byte header could not be read
    MC_ISSUE_MISMATCH = 2, // revision 0 on a board issue this model does not allow
    MC_CRC_ERROR = 3,      // body length or CRC wrong
};
enum MergeWalkEnd : i32 {
    MW_COMPLETE = 0,    // every member the header counts was found
    MW_SEEK_ERROR = 1,  // the file could not be positioned
    MW_HEADER_READ = 2, // the file ends inside (or at) a member header
    MW_PAST_END = 3,    // a member's data would run past the end of the file
};

struct MergedRomEntry {
    MergedRomMember member{};
    u32 offset = 0;        // where its data starts in the file
    bool tagOk = false;    // tag "ALYH"
    bool install = false;  // right tag and a type the installer takes (others are passed over)
    std::string name;      // the file name it installs under (types 4, 6 and 7), else empty
    bool nameSafe = false; // name is one safe file-name component (MergeNameIsSafe)
};

struct MergedRomCheck {
    MergeCheckStatus status = MC_READ_ERROR;
    MergedRomHeader header{};
    u32 crc = 0;      // CRC-32 of what follows the header
    i32 covered = -1; // bytes the CRC covered, -1 when the file could not be read through
    MergeWalkEnd walk = MW_COMPLETE;
    u16 endType = 0;                     // type of the member that ran past the end
    std::vector<MergedRomEntry> members; // in file order, up to where the walk ended
};

// Checks the merged file open on fd from its start (the file position is moved). true when
// the header checks passed and the walk found every member.
bool MergeCheckFile(i32 fd, MergedRomCheck& out);

// The two application banks and the file naming the one to start.
#define MERGE_BANK1 "/home/_main_app1.rom"
#define MERGE_BANK2 "/home/http/_main_app2.rom"
#define MERGE_AUTOLOAD "/etc/autoload"
#define FTP_ROM_FILENAME "72K"

extern i32 giActiveWorkingRomDir;     // bank of the running application, -1 until asked
extern volatile u8 g_InvalidNandSize; // 1 once a merged file did not fit the board issue

// 1 every member installed, 0 any failure, -2 the file does not fit the board issue.
i32 DeMergeFile(const char* dir, const char* path, i32 removeAfter);
// The low byte of DeMergeFile("/home/http", acUpgradeFileName, 1).
u8 _IsValidAppImage();
// 1 the member's data was written completely to target, else 0 (target removed). fd stands
// at the data's start and afterwards behind it.
i32 ExtractFromMergedFile(i32* fd, const char* target, u32 length, u16 compress, const char* mergedPath,
                          const u8* nameField);
// zlib CRC-32 from offset to the end; *length the bytes covered or -1; position 0 after.
u32 GetFileCRC32(i32 fd, u32 offset, i32* length);
i32 GetWorkingRomDir();
i32 GetActiveWorkingRomDir();
void PrcoessThirdparty(const char* path, u32 length);

// File routines (board paths). Files are created 0644; executables are given 0755 by the
// caller.
i32 MergeFileOpen(const char* path, i32 flags);
i32 MergeFileRead(i32 fd, u32 length, void* buffer);
i32 MergeFileWrite(i32 fd, u32 length, const void* buffer);
i32 MergeFileSeek(i32 fd, i32 offset, i32 origin);
void MergeFileClose(i32 fd);
i32 MergeFileRemove(const char* path);
u64 MergeGetDirFreeSize(const char* dir);
i32 MergeFileCopy(const char* source, const char* target, i32 removeSource);
i32 MergeFile_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces path by a file holding data: a temporary file beside it, fsync, rename, fsync of
// the directory, so that a power cut leaves the old or the new file, never neither. true
// when done.
bool MergeReplaceFile(const char* path, const void* data, u32 length, u32 mode);
// Renames the complete, synced file tmp over path and syncs the directory.
bool MergeCommitFile(const char* tmp, const char* path);

// The short pause between pieces and members that lets the board's other threads run.
void MergePause(unsigned us);

// Test seam: called at every step of an installation's writes that a power cut could
// interrupt (each written piece, each sync, each rename), with a name of the step.
typedef void (*MergeStepHook)(const char* step);
void MergeSetStepHook(MergeStepHook hook);
void MergeStep(const char* step);

// Flash members (merge_flash.cpp): the boot loader (type 0, with the boot-environment
// migration) and the kernel (type 8). 1 written, 0 failed.
i32 MergeFlashArmboot(i32 fd, const MergedRomMember& m);
i32 MergeFlashKernel(i32 fd, const MergedRomMember& m);

// The tar member (tar_extract.cpp): unpacks the archive at board path tarPath into board
// directory dir. 1 all entries unpacked, 0 refused or failed. Its messages go to say (one
// finished text each), or to the console when say is NULL.
typedef void (*MergeSay)(const char* text);
i32 MergeUntar(const char* tarPath, const char* dir, MergeSay say = nullptr);

#endif
