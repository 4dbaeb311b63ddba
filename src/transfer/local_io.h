// Small pieces shared by the send and receive routines: local file input and output through
// descriptors, the names line, hash marks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "state/state.h"

// Writes n bytes. Returns n; the count written when a write took fewer bytes (with
// `retry_short` the rest is tried again, so that the failure comes back with errno); -1 on
// an error (errno set). An interrupt that cut a write short is taken (it may throw).
ssize_t write_local(int fd, const char* data, std::size_t n, bool retry_short);

// Reads up to n bytes; the count, 0 at end of file, -1 on error. Interrupts are taken.
ssize_t read_local(int fd, char* data, std::size_t n);

// "local: %s " (not for a null name or one beginning with "-") and "remote: %s\n".
void show_transfer_names(const char* local, const char* remote);

// Prints the "#" marks due at `count` bytes, raising the threshold by 1024 per mark.
void print_due_hash_marks(int64_t count, int64_t& threshold);

// The directory part of a local name: before the last "/", "." when there is none.
std::string directory_part(const std::string& name);

// open(2) flags for a run-time library open mode ("w", "a", "r+", "r+w", ...).
int open_flags_for_mode(const char* mode);

// Runs `wait` (the reading of the replies that end an aborted transfer) with interrupts
// ignored, except that a further interrupt gives the server of `s` up (lose_connection), saying
// so first, rather than leaving the user waiting on a server that never answers.
void wait_or_give_up(session& s, void (*wait)(void*), void* context);
