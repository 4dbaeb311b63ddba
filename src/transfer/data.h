// Data connection set-up.
#pragma once

#include <netinet/in.h>

#include <string>

// Prepares the data connection (PASV or PORT) for the next transfer. False after reporting
// the failure.
bool open_data_connection();

// Completes the data connection after the transfer command was accepted. Returns the data
// socket, or -1 after reporting.
int accept_data_connection();

// Reads the six numbers "h1,h2,h3,h4,p1,p2" of a PASV reply's address text into an IPv4
// address and port (network order). False when fewer than six numbers are there or one
// lies outside 0..255. Blanks before a number are skipped; what follows the sixth is ignored.
bool parse_passive_address(const std::string& text, sockaddr_in& endpoint);
