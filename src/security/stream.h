// The data stream operations: plain socket input and output at the level clear, sealed
// blocks at safe and private. Results: a count or byte; -1 socket failure or end of data;
// -2 a security or memory failure already reported.
#pragma once

#include <cstddef>

int protected_write(int fd, const char* data, std::size_t length);
int protected_putc(int c, int fd);
int protected_flush(int fd);
int protected_read(int fd, char* data, std::size_t length);
int protected_getc(int fd);
// Drops any pending output and undelivered plaintext (call at the start of every transfer).
void protected_stream_reset();
