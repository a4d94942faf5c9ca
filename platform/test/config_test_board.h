// Helpers of the parameter-store tests: a private board root per test and store files built
// byte by byte, independently of the store's own code.
#ifndef VEXA_PLATFORM_TEST_CONFIG_TEST_BOARD_H
#define VEXA_PLATFORM_TEST_CONFIG_TEST_BOARD_H

#include "platform/board_root.h"
#include "platform/types.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cfgtest {

typedef std::vector<u8> Bytes;
typedef std::vector<std::pair<std::string, std::string>> Records;

// A fresh board root with an empty /home, removed again at the end of the test. inMemory
// places it on /dev/shm when there is one: for tests that simulate the medium's failures
// themselves and only need its speed.
class TempBoard {
public:
    explicit TempBoard(bool inMemory = false)
    {
        const char* base = std::getenv("TMPDIR");
        std::string dir = base && *base ? base : "/tmp";
        struct stat st;
        if (inMemory && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
            dir = "/dev/shm";
        std::string tmpl = dir + "/vexa-store-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp");
        root_ = buf.data();
        mkdir((root_ + "/home").c_str(), 0755);
        brd_set_root(root_);
    }
    ~TempBoard()
    {
        brd_set_root("");
        nftw(
            root_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempBoard(const TempBoard&) = delete;
    TempBoard& operator=(const TempBoard&) = delete;

    const std::string& root() const { return root_; }
    std::string file(int n) const { return root_ + "/home/config" + std::to_string(n); }

private:
    std::string root_;
};

// CRC-16/KERMIT from its polynomial (the store has a table of its own).
inline u16 RefCrc(const u8* p, size_t n)
{
    static const std::vector<u16> table = [] {
        std::vector<u16> t(256);
        for (u32 i = 0; i < 256; ++i) {
            u16 c = static_cast<u16>(i);
            for (int b = 0; b < 8; ++b)
                c = (c & 1) ? static_cast<u16>((c >> 1) ^ 0x8408) : static_cast<u16>(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    u16 crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<u16>((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

inline void SealImage(Bytes& img)
{
    u16 crc = RefCrc(img.data() + 2, img.size() - 2);
    img[0] = static_cast<u8>(crc & 0xFF);
    img[1] = static_cast<u8>(crc >> 8);
}

// A valid store file holding recs with generation gen (CRC recomputed).
inline Bytes BuildImage(u16 gen, const Records& recs)
{
    Bytes img(8192, 0xFF);
    img[2] = static_cast<u8>(gen & 0xFF);
    img[3] = static_cast<u8>(gen >> 8);
    size_t p = 4;
    for (const auto& r : recs) {
        img[p] = static_cast<u8>(r.first.size() + 1);
        img[p + 1] = static_cast<u8>(r.second.size() + 1);
        img[p + 2] = 0;
        img[p + 3] = 0;
        p += 4;
        for (char c : r.first)
            img[p++] = static_cast<u8>(c);
        img[p++] = 0;
        for (char c : r.second)
            img[p++] = static_cast<u8>(c);
        img[p++] = 0;
    }
    for (int i = 0; i < 4; ++i)
        img[p + i] = 0;
    SealImage(img);
    return img;
}

// The empty store as written by a clear: terminator bytes 00 00, then 0xFF.
inline Bytes EmptyImage()
{
    Bytes img(8192, 0xFF);
    img[2] = 4;
    img[3] = 0;
    img[4] = 0;
    img[5] = 0;
    SealImage(img);
    return img;
}

inline u16 Gen(const Bytes& img) { return img.size() >= 4 ? static_cast<u16>(img[2] | (img[3] << 8)) : 0; }

inline bool ImageValid(const Bytes& img)
{
    return img.size() == 8192 && static_cast<u16>(img[0] | (img[1] << 8)) == RefCrc(img.data() + 2, 8190) &&
           Gen(img) >= 4 && Gen(img) <= 65278;
}

inline Bytes ReadFile(const std::string& path)
{
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    u8 chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        b.insert(b.end(), chunk, chunk + n);
    std::fclose(f);
    return b;
}

inline void WriteFile(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("open " + path);
    if (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size())
        throw std::runtime_error("write " + path);
    std::fclose(f);
}

} // namespace cfgtest

#endif
