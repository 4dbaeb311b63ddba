// Making, switching and ending control connections.
#pragma once

#include <cstdint>

// Resolves and connects to host:port (port in network byte order) and reads the greeting.
// Returns the host name on success, nullptr after reporting (reply_code -1).
const char* connect_control(const char* host, uint16_t port);

// Clean-up when a server went away: closes both connections' control sockets as described.
void lost_connection();

// Makes the second connection live (nonzero) or the primary one (0).
void switch_connection(int to_proxy);
