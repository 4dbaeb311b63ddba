// The data stream operations: plain socket input and output at the level clear, sealed
// blocks at safe and private. Results: a count or byte; -1 socket failure or end of data;
// -2 a security or memory failure already reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/state.h"

int protected_write(int fd, const char* data, std::size_t length);
int protected_putc(int c, int fd);
int protected_flush(int fd);
int protected_read(int fd, char* data, std::size_t length);
int protected_getc(int fd);
// Drops any pending output and undelivered plaintext, and binds the stream to the data
// connection of `s` (its level and mechanism): called at the start of every transfer.
void protected_stream_reset(const session& s);

// The protection buffer that both directions use, and the negotiated size (PBSZ).
// Allocates a new buffer of `size` bytes, dropping by quarters while memory is short.
// Returns the capacity obtained, 0 when nothing could be allocated.
uint32_t allocate_protection_buffer(uint32_t size);
// Records the size the server accepted (never above the capacity).
void set_negotiated_buffer_size(uint32_t size);
uint32_t protection_buffer_capacity();
uint32_t protection_buffer_size();
// The largest plaintext of one outgoing block at the current data level; 0 after a failure
// that has been reported.
uint32_t current_block_limit();
