// Sending commands on the live control connection.
#pragma once

// Formats a command, echoes it under `debug`, sends it (protected when the connection's level
// asks for it) and reads its reply. Returns the reply class; 0 when not sent or after QUIT.
int send_command(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends one byte with one send; returns the byte or -1.
int socket_putc(int byte, int fd);
