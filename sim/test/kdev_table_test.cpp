// The character-device table and its view of user memory.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "sim/sim_kdev.h"
#include "sim/sim_kfile.h"

namespace {

int nop(void*) { return 0; }
const sim_kdev_ops kOps = {nop, nop, nullptr, nullptr, nullptr};

TEST(KdevTable, RegistrationRules)
{
    EXPECT_EQ(0, sim_kdev_register(200, "one", &kOps, nullptr));
    // The number alone is the key: a different name does not help.
    EXPECT_EQ(-EBUSY, sim_kdev_register(200, "two", &kOps, nullptr));
    EXPECT_EQ(-EINVAL, sim_kdev_register(0, "zero", &kOps, nullptr));
    EXPECT_EQ(-EINVAL, sim_kdev_register(201, nullptr, &kOps, nullptr));
    EXPECT_EQ(-EINVAL, sim_kdev_register(100000, "big", &kOps, nullptr));
    // Removal must also match the name; the refused call leaves the entry in place, so the next
    // one still succeeds.
    EXPECT_EQ(-EINVAL, sim_kdev_unregister(200, "two"));
    EXPECT_EQ(0, sim_kdev_unregister(200, "one"));
    EXPECT_EQ(-EINVAL, sim_kdev_unregister(200, "one"));
    sim_kfile* f = nullptr;
    EXPECT_EQ(-ENXIO, sim_kfile_open(200, 0, &f));
    EXPECT_EQ(nullptr, f);
}

TEST(KdevTable, UserCopiesStayInsideTheRequestBlock)
{
    unsigned char block[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    sim_ureq req{block, sizeof block, 8, 0};
    unsigned char tmp[16] = {0};
    EXPECT_EQ(16ul, sim_user_copy_to(block, tmp, 16)); // no request on this thread
    sim_ureq_set(&req);
    // toLeft and fromLeft are the bytes left uncopied. The block has room for 16 bytes but holds 8
    // from the caller: offset 4 plus 8 ends at 12, so writing fits while reading fails whole; 10
    // plus 8 ends at 18, so both fail.
    struct Row {
        const char* name;
        size_t off, n;
        unsigned long toLeft, fromLeft;
    } rows[] = {
        {"inside", 0, 8, 0, 0},
        {"past the caller's data", 4, 8, 0, 8},
        {"past the block", 10, 8, 8, 8},
        {"at the end, nothing", 16, 0, 0, 0},
    };
    for (const Row& r : rows) {
        // The 0xAA fill lets the zero check below prove that a failed copy cleared the buffer.
        std::memset(tmp, 0xAA, sizeof tmp);
        EXPECT_EQ(r.fromLeft, sim_user_copy_from(tmp, block + r.off, r.n)) << r.name;
        if (r.fromLeft) {
            EXPECT_EQ(0, tmp[0]) << r.name << ": a failed copy reads as zeros";
        }
        EXPECT_EQ(r.toLeft, sim_user_copy_to(block + r.off, tmp, r.n)) << r.name;
    }
    EXPECT_EQ(12u, req.filled); // the highest byte the "driver" wrote
    unsigned char outside[4];
    EXPECT_EQ(4ul, sim_user_copy_to(outside, tmp, 4));
    EXPECT_EQ(4ul, sim_user_copy_from(tmp, outside, 4));
    // The thread's request points at a local, so it is detached before req goes out of scope.
    sim_ureq_set(nullptr);
}

} // namespace
