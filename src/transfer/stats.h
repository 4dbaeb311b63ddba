// Transfer timing and statistics.
#pragma once

#include <cstdint>

#include "platform/system.h"

// "%ld bytes %s in %.2g seconds (%.2g Kbytes/s)\n" for `bytes` moved between start and end.
void print_transfer_statistics(int64_t bytes, const char* direction, platform::time_value start,
                               platform::time_value end);

// Sleeps `seconds` seconds (interruptibly).
void wait_seconds(int seconds);
