// The blocks that sends and receives move their data through: one input block and an output
// block of twice its size (room for ascii line-end conversion). They are the same for every
// transfer, so memory stays the same whatever the size of a file.
#pragma once

#include <cstddef>

struct transfer_buffers {
    char* in;
    char* out;
    std::size_t size;     // of `in`; `out` holds 2 * size
};

const transfer_buffers& get_transfer_buffers();
