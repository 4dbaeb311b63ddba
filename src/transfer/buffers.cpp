#include "transfer/buffers.h"

#include <cstdlib>

#include "platform/system.h"

namespace {

// Large enough that system calls do not dominate, small enough to stay in the caches.
constexpr std::size_t block_size = 128 * 1024;

transfer_buffers buffers{nullptr, nullptr, 0};

}  // namespace

const transfer_buffers* get_transfer_buffers()
{
    if (buffers.size == 0) {
        char* in = static_cast<char*>(malloc(block_size));
        char* out = static_cast<char*>(malloc(2 * block_size));
        if (!in || !out) {
            free(in);
            free(out);
            report_error("malloc");
            return nullptr;
        }
        buffers = {in, out, block_size};
    }
    return &buffers;
}
