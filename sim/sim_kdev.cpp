// The simulated board's character-device table, its open files and its view of user memory.
#include "sim/sim_kdev.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "sim/sim_kfile.h"

namespace {

// Drivers register their operations under a major number; opening that number makes a file that
// carries its own copy of them, and reads, writes and ioctls run through that copy. User memory is
// one request buffer per thread, set for the length of a call and reached through the two copy
// functions. A reset raises the generation, after which files opened earlier answer -EIO until
// they are closed. Calls hold g_callLock as readers; the caller of sim_kdev_release_all brackets
// it with sim_kdev_lock_all and sim_kdev_unlock_all.
constexpr unsigned kMaxMajor = 512;

struct Chrdev {
    bool used = false;
    char name[64] = {};
    sim_kdev_ops ops{};
    void* driver = nullptr;
};

struct State {
    // Held for lookups and changes only, not while a driver's operation runs, so an operation may
    // itself use the table.
    std::mutex lock; // the table and the set of files
    Chrdev devs[kMaxMajor];
    std::set<sim_kfile*> files;
    // Goes up by one per reset; a file whose number differs belongs to the time before.
    unsigned generation = 1;
};

State& st()
{
    static State s;
    return s;
}

// Calls on files are readers; a reset is the writer.
pthread_rwlock_t g_callLock = PTHREAD_RWLOCK_INITIALIZER;

// Null outside a call with user memory; both copy functions then fail for any n above 0.
thread_local sim_ureq* t_req = nullptr;
thread_local int t_passedFd = -1;

struct ReadGuard {
    ReadGuard() { pthread_rwlock_rdlock(&g_callLock); }
    ~ReadGuard() { pthread_rwlock_unlock(&g_callLock); }
};

// Sets the thread's user memory for the length of one call.
struct ReqScope {
    sim_ureq* prev;
    explicit ReqScope(sim_ureq* r) : prev(t_req) { t_req = r; }
    ~ReqScope() { t_req = prev; }
};

} // namespace

struct sim_kfile {
    unsigned major;
    unsigned generation;
    int flags;
    // Copied at open, so unregistering the major leaves files already open with working pointers.
    sim_kdev_ops ops;
    void* driver;
    void* priv;
};

extern "C" {

// Majors 1 to 511 are accepted, and a taken one gives -EBUSY. The name is cut to 63 characters.
int sim_kdev_register(unsigned int major, const char* name, const struct sim_kdev_ops* ops, void* driver)
{
    if (major == 0 || major >= kMaxMajor || !name || !ops)
        return -EINVAL;
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    Chrdev& d = s.devs[major];
    if (d.used)
        return -EBUSY;
    d.used = true;
    std::strncpy(d.name, name, sizeof d.name - 1);
    d.name[sizeof d.name - 1] = 0;
    d.ops = *ops;
    d.driver = driver;
    return 0;
}

int sim_kdev_unregister(unsigned int major, const char* name)
{
    if (major == 0 || major >= kMaxMajor || !name)
        return -EINVAL;
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    Chrdev& d = s.devs[major];
    if (!d.used || std::strcmp(d.name, name) != 0)
        return -EINVAL;
    d = Chrdev();
    return 0;
}

void* sim_kdev_driver(void* file) { return file ? static_cast<sim_kfile*>(file)->driver : nullptr; }

void** sim_kdev_private(void* file) { return file ? &static_cast<sim_kfile*>(file)->priv : nullptr; }

void sim_ureq_set(struct sim_ureq* req) { t_req = req; }

struct sim_ureq* sim_ureq_get(void) { return t_req; }

// All or nothing: returns 0 when the bytes were copied, else n, the count not copied, as the
// kernel's function does.
unsigned long sim_user_copy_to(void* uto, const void* from, unsigned long n)
{
    sim_ureq* r = t_req;
    if (n == 0)
        return 0;
    if (!r || !uto || !from)
        return n;
    uintptr_t base = (uintptr_t)r->buf, p = (uintptr_t)uto;
    // Compares with the room left instead of adding p and n, which could wrap. With cap 64, offset
    // 60 and n 8, 4 bytes are left, so 8 is returned.
    if (p < base || p - base > r->cap || n > r->cap - (p - base))
        return n;
    std::memcpy(uto, from, n);
    size_t end = (p - base) + n;
    // filled is the furthest end written, not a sum: 4 bytes at offset 8 make it 12, and a later
    // write at offset 0 leaves it there.
    if (end > r->filled)
        r->filled = end;
    return 0;
}

unsigned long sim_user_copy_from(void* to, const void* ufrom, unsigned long n)
{
    sim_ureq* r = t_req;
    if (n == 0)
        return 0;
    if (!to)
        return n;
    uintptr_t base = r ? (uintptr_t)r->buf : 0, p = (uintptr_t)ufrom;
    // The limit here is valid, not cap, so a driver cannot read room in the buffer that is meant
    // only for output.
    if (!r || !ufrom || p < base || p - base > r->valid || n > r->valid - (p - base)) {
        // As the kernel does, the destination of a failed copy reads as zeros.
        std::memset(to, 0, n);
        return n;
    }
    std::memcpy(to, ufrom, n);
    return 0;
}

int sim_kfile_open(unsigned int major, int flags, struct sim_kfile** out)
{
    *out = nullptr;
    ReadGuard rg;
    State& s = st();
    sim_kfile* f = new sim_kfile();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (major == 0 || major >= kMaxMajor || !s.devs[major].used) {
            delete f;
            return -ENXIO;
        }
        f->major = major;
        f->generation = s.generation;
        f->flags = flags;
        f->ops = s.devs[major].ops;
        f->driver = s.devs[major].driver;
        f->priv = nullptr;
    }
    int rc = 0;
    if (f->ops.open) {
        // Open and release run without user memory, whatever request the thread had set.
        ReqScope rs(nullptr);
        rc = f->ops.open(f);
    }
    if (rc < 0) {
        delete f;
        return rc;
    }
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Entered only after the driver's open succeeded, so a reset releases no file that the
        // driver refused. The read lock held since the start keeps a reset from falling between
        // the generation taken above and this step.
        s.files.insert(f);
    }
    *out = f;
    return 0;
}

int sim_kfile_close(struct sim_kfile* f)
{
    if (!f)
        return -EBADF;
    ReadGuard rg;
    State& s = st();
    bool live;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // False after a reset, which has already called release for this file; the driver thus
        // sees one release per open. The memory is freed below in either case.
        live = f->generation == s.generation && s.files.erase(f) == 1;
    }
    int rc = 0;
    if (live && f->ops.release) {
        ReqScope rs(nullptr);
        rc = f->ops.release(f);
    }
    delete f;
    return rc;
}

namespace {
// The answer holds for the whole call because the caller keeps the read lock, which shuts out a
// reset. f must still be allocated.
bool liveFile(sim_kfile* f)
{
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return f->generation == s.generation;
}
} // namespace

long sim_kfile_read(struct sim_kfile* f, struct sim_ureq* req, size_t count)
{
    ReadGuard rg;
    if (!liveFile(f))
        return -EIO;
    if (!f->ops.read)
        return -EINVAL;
    ReqScope rs(req);
    return f->ops.read(f, req ? (char*)req->buf : nullptr, count);
}

long sim_kfile_write(struct sim_kfile* f, struct sim_ureq* req, size_t count)
{
    ReadGuard rg;
    if (!liveFile(f))
        return -EIO;
    if (!f->ops.write)
        return -EINVAL;
    ReqScope rs(req);
    return f->ops.write(f, req ? (const char*)req->buf : nullptr, count);
}

long sim_kfile_ioctl(struct sim_kfile* f, struct sim_ureq* req, unsigned int cmd, unsigned long arg)
{
    ReadGuard rg;
    if (!liveFile(f))
        return -EIO;
    if (!f->ops.ioctl)
        return -ENOTTY;
    ReqScope rs(req);
    return f->ops.ioctl(f, cmd, arg);
}

int sim_kdev_passed_fd(void) { return t_passedFd; }

// Hands the descriptor over once: a second take on the same thread gets -1. sim_kdev_passed_fd
// looks without taking.
int sim_kdev_take_passed_fd(void)
{
    int fd = t_passedFd;
    t_passedFd = -1;
    return fd;
}

void sim_kdev_set_passed_fd(int fd) { t_passedFd = fd; }

int sim_kfile_flags(void* file) { return file ? static_cast<sim_kfile*>(file)->flags : 0; }

// Waits until running calls have ended and holds back new ones. A driver's operation must not call
// it, since its own thread already holds the read side. The same thread has to unlock.
void sim_kdev_lock_all(void) { pthread_rwlock_wrlock(&g_callLock); }

void sim_kdev_unlock_all(void) { pthread_rwlock_unlock(&g_callLock); }

void sim_kdev_release_all(void)
{
    State& s = st();
    std::set<sim_kfile*> files;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Emptying the set first lets the release calls run without s.lock; the new generation in
        // the same step marks these files dead.
        files.swap(s.files);
        s.generation++;
    }
    // The files stay allocated: their server threads free them when they see the close.
    for (sim_kfile* f : files) {
        if (f->ops.release) {
            ReqScope rs(nullptr);
            f->ops.release(f);
        }
    }
}

} // extern "C"
