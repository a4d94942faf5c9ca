// A device's shared page as the board-device layer sees it (platform/board_dev_wire.h): the
// device's own words in the first slot, then one word per open descriptor, in slot units,
// counting the posted calls the server carried out on that descriptor.
#ifndef VEXA_SIM_DEVPAGE_H
#define VEXA_SIM_DEVPAGE_H

#include <cstdint>
#include <mutex>

#include "platform/board_dev_wire.h"

class SimDevPage {
public:
    // Creates the page file at path and maps it; false without a page (every call is sent).
    bool open(const char* path);
    // The page's words, nullptr without a page.
    uint32_t* words() const { return words_; }
    // For an open of the device: a descriptor of the page (the caller closes it) and the
    // offset of the opened descriptor's word, its count at 0; -1 when every word is taken.
    int slot(uint32_t* offset);
    // The server carried out a posted call on the descriptor of that word.
    void done(uint32_t offset);
    // The descriptor of that word was closed: the word is free again.
    void release(uint32_t offset);

private:
    static constexpr uint32_t kSlots = BRDW_PAGE_BYTES / BRDW_PAGE_SLOT;
    int fd_ = -1;
    uint32_t* words_ = nullptr;
    std::mutex lock_;
    bool used_[kSlots] = {};
};

#endif
