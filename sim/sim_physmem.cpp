// "/dev/mem": the board's physical windows (register window, DSP memory areas) kept in one
// file of the board root, so a mapping is real shared memory that survives in the file but
// never exposes the host's memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "sim/sim_devices.h"
#include "sim/sim_kdev.h"

namespace {

struct Window {
    uint32_t base;
    uint32_t length;
    uint32_t fileOffset;
};

const Window kWindows[] = {
    {SIM_PHYS_REG_BASE, SIM_PHYS_REG_LEN, 0},
    {SIM_PHYS_MSP_BASE, SIM_PHYS_MSP_LEN, SIM_PHYS_REG_LEN},
    {SIM_PHYS_SMI_BASE, SIM_PHYS_SMI_LEN, SIM_PHYS_REG_LEN + SIM_PHYS_MSP_LEN},
};
const off_t kFileSize = (off_t)SIM_PHYS_REG_LEN + SIM_PHYS_MSP_LEN + SIM_PHYS_SMI_LEN;

std::mutex g_lock;
std::string g_path;
int g_fd = -1; // kept for the models' mirror writes
// The register window mapped once: a model's mirror is a store into the shared pages, not a
// write to the file (which would stamp the file's times, a journal entry each time).
uint8_t* g_regs = nullptr;

int memOpen(void*) { return 0; }
int memRelease(void*) { return 0; }
long memRead(void*, char*, size_t) { return -EINVAL; }
long memWrite(void*, const char*, size_t) { return -EINVAL; }
long memIoctl(void*, unsigned int, unsigned long) { return -ENOTTY; }

const sim_kdev_ops kOps = {memOpen, memRelease, memRead, memWrite, memIoctl};

} // namespace

extern "C" {

int sim_physmem_init(const char* imageFile)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_path = imageFile;
        int fd = open(imageFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        int rc = 0;
        if (lseek(fd, 0, SEEK_END) < kFileSize)
            rc = ftruncate(fd, kFileSize);
        if (rc != 0) {
            close(fd);
            return -1;
        }
        if (g_regs)
            munmap(g_regs, SIM_PHYS_REG_LEN);
        g_regs = nullptr;
        if (g_fd >= 0)
            close(g_fd);
        g_fd = fd;
        void* m = mmap(nullptr, SIM_PHYS_REG_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED)
            g_regs = static_cast<uint8_t*>(m);
    }
    return sim_kdev_register(SIM_MAJOR_MEM, "mem", &kOps, nullptr);
}

void sim_physmem_mirror(uint32_t phys, const void* data, size_t length)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_fd < 0 || phys < SIM_PHYS_REG_BASE || phys - SIM_PHYS_REG_BASE > SIM_PHYS_REG_LEN ||
        length > SIM_PHYS_REG_LEN - (phys - SIM_PHYS_REG_BASE))
        return;
    if (g_regs) {
        std::memcpy(g_regs + (phys - SIM_PHYS_REG_BASE), data, length);
        return;
    }
    ssize_t n = pwrite(g_fd, data, length, (off_t)(phys - SIM_PHYS_REG_BASE));
    (void)n;
}

int sim_physmem_map(int flags, uint32_t phys, uint32_t length, int prot, int* fd, uint32_t* offset)
{
    *fd = -1;
    long page = sysconf(_SC_PAGESIZE);
    if (length == 0 || (phys % (uint32_t)page) != 0)
        return -EINVAL;
    const Window* w = nullptr;
    for (const Window& x : kWindows)
        if (phys >= x.base && phys - x.base < x.length && length <= x.length - (phys - x.base))
            w = &x;
    if (!w)
        return -EINVAL;
    bool writable = (prot & PROT_WRITE) != 0;
    if (writable && (flags & O_ACCMODE) == O_RDONLY)
        return -EACCES;
    std::lock_guard<std::mutex> g(g_lock);
    int f = open(g_path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (f < 0)
        return -EIO;
    *fd = f;
    *offset = w->fileOffset + (phys - w->base);
    return 0;
}

} // extern "C"
