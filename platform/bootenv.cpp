// Boot variables, flash sectors and the Ethernet controller's registers through the second
// descriptor of "/dev/bootenv".
#include "platform/bootenv.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/board_dev.h"

i32 g_fdEnvMan = -1;

namespace {
std::mutex g_openLock; // the first use may come from two threads at once

// Copies a text into a record field; false when it does not fit with its NUL.
bool putText(char* field, const char* text)
{
    size_t n = std::strlen(text);
    if (n >= BOOTENV_TEXT)
        return false;
    std::memcpy(field, text, n + 1);
    return true;
}
} // namespace

i32 env_getEnvFd()
{
    std::lock_guard<std::mutex> g(g_openLock);
    if (g_fdEnvMan == -1)
        g_fdEnvMan = brd_open("/dev/bootenv", O_RDWR | O_NONBLOCK);
    if (g_fdEnvMan < 0)
        g_fdEnvMan = -1;
    return g_fdEnvMan;
}

i32 getbootenv(char* name, char* value, i32 index)
{
    if (!name || !value)
        return -1;
    value[0] = 0;
    i32 fd = env_getEnvFd();
    if (fd < 0)
        return -2;
    BOOTENV_VAR rec;
    std::memset(&rec, 0, sizeof rec);
    rec.index = index;
    if (index == -1 && !putText(rec.name, name))
        return -3; // no variable has a name that long
    if (brd_ioctl_rec(fd, BOOTENV_GET_VAR, &rec, sizeof rec) != 0)
        return -3;
    rec.value[BOOTENV_TEXT - 1] = 0;
    rec.name[BOOTENV_TEXT - 1] = 0;
    std::memcpy(value, rec.value, std::strlen(rec.value) + 1);
    if (index >= 0)
        std::memcpy(name, rec.name, std::strlen(rec.name) + 1);
    return 0;
}

i32 setbootenv(const char* name, const char* value)
{
    if (!name || !value || !*name)
        return -1;
    i32 fd = env_getEnvFd();
    if (fd < 0)
        return -2;
    BOOTENV_VAR rec;
    std::memset(&rec, 0, sizeof rec);
    rec.index = -1;
    if (!putText(rec.name, name) || !putText(rec.value, value))
        return -3; // longer than the boot loader keeps
    return brd_ioctl_rec(fd, BOOTENV_SET_VAR, &rec, sizeof rec) == 0 ? 0 : -3;
}

i32 getflashsectorsize(i32 sector)
{
    i32 fd = env_getEnvFd();
    if (fd < 0)
        return -1;
    BOOTENV_SECTOR_SIZE_REQ rec{sector, 0};
    if (brd_ioctl_rec(fd, BOOTENV_SECTOR_SIZE, &rec, sizeof rec) != 0)
        return -2;
    return rec.size;
}

i32 getflashsectorenv()
{
    i32 fd = env_getEnvFd();
    if (fd < 0)
        return -1;
    BOOTENV_SECTOR_NUM_REQ rec{0};
    if (brd_ioctl_rec(fd, BOOTENV_SECTOR_ENV, &rec, sizeof rec) != 0)
        return -2;
    return rec.sector;
}

i32 getflashsectordata(i32 sector, i32 length, void* buffer)
{
    i32 fd = env_getEnvFd();
    if (fd < 0)
        return -1;
    if (length < 0 || (!buffer && length > 0))
        return -2;
    BOOTENV_SECTOR rec{sector, length, (u32)(uintptr_t)buffer};
    if (brd_ioctl_rec(fd, BOOTENV_SECTOR_READ, &rec, sizeof rec, buffer, (size_t)length) != 0)
        return -2;
    return rec.length;
}

i32 setflashsectordata(i32 sector, i32 length, const void* buffer)
{
    i32 fd = env_getEnvFd();
    if (fd < 0)
        return -1;
    if (length < 0 || (!buffer && length > 0))
        return -1;
    BOOTENV_SECTOR rec{sector, length, (u32)(uintptr_t)buffer};
    // The driver only reads the buffer; the channel's copy back goes to a scratch copy.
    void* scratch = nullptr;
    if (length > 0) {
        scratch = ::operator new((size_t)length, std::nothrow);
        if (!scratch)
            return -1;
        std::memcpy(scratch, buffer, (size_t)length);
    }
    int rc = brd_ioctl_rec(fd, BOOTENV_SECTOR_WRITE, &rec, sizeof rec, scratch, (size_t)length);
    ::operator delete(scratch);
    return rc == 0 ? rec.length : -1;
}

i32 getemacreg(void* buffer)
{
    if (!buffer)
        return -1;
    i32 fd = env_getEnvFd();
    if (fd < 0)
        return -2;
    return brd_ioctl_rec(fd, BOOTENV_EMAC_REGS, buffer, BOOTENV_EMACREG_SIZE) == 0 ? 0 : -3;
}
