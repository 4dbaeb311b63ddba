// Static blocks: no allocation can fail during a transfer, and pages that are never touched
// (the output block, outside ascii) cost no memory.
#include "transfer/buffers.h"

namespace {

// Large enough that system calls do not dominate, small enough to stay in the caches.
constexpr std::size_t block_size = 128 * 1024;

// The transfer module's blocks, handed out only through get_transfer_buffers; a send or a
// receive uses them for its whole length, and only one runs at a time.
alignas(64) char in_block[block_size];
alignas(64) char out_block[2 * block_size];

const transfer_buffers buffers{in_block, out_block, block_size};

}  // namespace

const transfer_buffers& get_transfer_buffers() { return buffers; }
