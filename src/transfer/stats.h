// Transfer timing and statistics.
#pragma once

#include <cstdint>

#include "platform/system.h"

// "%ld bytes %s in %.2g seconds (%.2g Kbytes/s)\n" for `bytes` moved between start and end.
void print_transfer_statistics(int64_t bytes, const char* direction, platform::time_value start,
                               platform::time_value end);

// At verbose 0 only class-5 replies are shown: a transfer's final reply of another failing
// class (451, 421, a lost connection) is shown here, so that a failure never looks like
// success. Nothing for class 2 or 5, or at other verbose levels.
void show_failed_transfer_reply(int reply_class);

// Sleeps `seconds` seconds (interruptibly).
void wait_seconds(int seconds);
