// Making, switching and ending control connections.
#pragma once

#include <cstdint>

// Resolves and connects to host:port (port in network byte order) and reads the greeting.
// Returns the host name on success, nullptr after reporting (reply_code -1).
const char* connect_control(const char* host, uint16_t port);

// Sends SYST and notes whether the live server is a UNIX one (binary by default then),
// printing what it learnt when verbose.
void check_system_type();

// Clean-up when a server went away: closes both connections' control sockets as described.
void lost_connection();

// Makes the second connection live (nonzero) or the primary one (0).
void switch_connection(int to_proxy);

// True while the connection that was live when `on_proxy` was taken (client.proxy_active then)
// is still live and connected. A server lost under `proxy` makes the primary live again, and
// the rest of an exchange must then not go to the primary server.
bool connection_still_live(int on_proxy);

// True when the second connection a command started on (`on_proxy` nonzero: proxy_active at
// the start) went away: its clean-up made the primary live, and nothing more of the command is
// for the primary. A primary connection that went away itself is not "lost" here: the rest of
// the command finds no control connection.
bool second_connection_lost(int on_proxy);
