/*
 * Backs a device's shared page with a mapped file and hands its words out to open descriptors.
 * Without a successful open, slot returns -1 and done does nothing. The lock covers the table of
 * taken slots, while the counters change atomically because holders of the page's descriptor can
 * map them too.
 */
#include "sim/sim_devpage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

bool SimDevPage::open(const char* path)
{
    if (words_)
        return true;
    if (!path)
        return false;
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    void* p = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, (off_t)BRDW_PAGE_BYTES) == 0)
        p = mmap(nullptr, BRDW_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    fd_ = fd;
    words_ = static_cast<uint32_t*>(p);
    return true;
}

int SimDevPage::slot(uint32_t* offset)
{
    if (!words_)
        return -1;
    std::lock_guard<std::mutex> g(lock_);
    // Slot 0 is skipped, which leaves offset 0 free to mean "no word" in done and release.
    for (uint32_t i = 1; i < kSlots; i++) {
        if (used_[i])
            continue;
        // Duplicated before the slot is marked, so a failure here does not use one up.
        int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        used_[i] = true;
        __atomic_store_n(&words_[i * BRDW_PAGE_SLOT / 4], 0u, __ATOMIC_RELEASE);
        if (offset)
            *offset = i * (uint32_t)BRDW_PAGE_SLOT;
        return fd;
    }
    return -1;
}

void SimDevPage::done(uint32_t offset)
{
    if (words_ && offset && offset < BRDW_PAGE_BYTES)
        __atomic_add_fetch(&words_[offset / 4], 1u, __ATOMIC_RELEASE);
}

void SimDevPage::release(uint32_t offset)
{
    std::lock_guard<std::mutex> g(lock_);
    if (offset && offset < BRDW_PAGE_BYTES)
        used_[offset / BRDW_PAGE_SLOT] = false;
}
