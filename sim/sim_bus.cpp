// The simulated board's physical bus: a short list of attached register blocks.
#include "sim/sim_bus.h"

#include <mutex>
#include <vector>

namespace {

struct Block {
    uint32_t base;
    uint32_t length;
    const sim_bus_ops* ops;
    void* model;
};

// The list only changes at power-up and power-down; accesses copy the block they hit so a
// model's handler runs without the list's lock (handlers may call back into the bus).
std::mutex g_lock;
std::vector<Block> g_blocks;

bool find(uint32_t phys, Block& out)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (const Block& b : g_blocks) {
        if (phys >= b.base && phys - b.base < b.length) {
            out = b;
            return true;
        }
    }
    return false;
}

uint32_t allOnes(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

} // namespace

extern "C" {

int sim_bus_attach(uint32_t base, uint32_t length, const struct sim_bus_ops* ops, void* model)
{
    if (!ops || length == 0 || (uint64_t)base + length > 0x100000000ull)
        return -1;
    std::lock_guard<std::mutex> g(g_lock);
    for (const Block& b : g_blocks) {
        if (base < b.base + (uint64_t)b.length && b.base < base + (uint64_t)length)
            return -1;
    }
    g_blocks.push_back(Block{base, length, ops, model});
    return 0;
}

void sim_bus_detach(uint32_t base)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = 0; i < g_blocks.size(); i++) {
        if (g_blocks[i].base == base) {
            g_blocks.erase(g_blocks.begin() + (long)i);
            return;
        }
    }
}

uint32_t sim_bus_read(uint32_t phys, int width)
{
    if (width != 1 && width != 2 && width != 4)
        return 0xFFFFFFFFu;
    Block b;
    if (!find(phys, b) || !b.ops->read)
        return allOnes(width);
    return b.ops->read(b.model, phys - b.base, width) & allOnes(width);
}

void sim_bus_write(uint32_t phys, uint32_t value, int width)
{
    if (width != 1 && width != 2 && width != 4)
        return;
    Block b;
    if (!find(phys, b) || !b.ops->write)
        return;
    b.ops->write(b.model, phys - b.base, value & allOnes(width), width);
}

} // extern "C"
