// Data connection set-up.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "state/state.h"
#include "transfer/result.h"

// Prepares the data connection (PASV or PORT, EPSV or EPRT on IPv6) for the next transfer:
// done, or refused (a 5xx reply) or failed after reporting. `claimed`: what the end of the
// last transfer wrote for this one (its PASV, or its listener and PORT), whose reply is then
// awaited instead of sending the command again.
transfer_end open_data_connection(session& s, const prepared_transfer* claimed = nullptr);

// A listener for an active data connection as the set-up makes one, and the PORT (or EPRT)
// that names it (empty for the default data port), without sending it: for writing ahead.
transfer_end make_active_listener(session& s, std::string& port_command);

// Completes the data connection after the transfer command was accepted. Returns the data
// socket, or -1 after reporting; `reply_class` is then the class of the reply that came
// instead of the connection (0 when none did).
int accept_data_connection(session& s, int& reply_class);

// Reads the six numbers "h1,h2,h3,h4,p1,p2" of a PASV reply's address text into an IPv4
// address and port (network order). False when fewer than six numbers are there or one
// lies outside 0..255. Blanks before a number are skipped; what follows the sixth is ignored.
bool parse_passive_address(const std::string& text, sockaddr_in& endpoint);

// Reads the port of an EPSV reply line, "229 text (|||port|)" (RFC 2428): the delimiter is one
// printable non-digit character used five times, the protocol and address fields are empty,
// the port is 1 to 65535. The field is the first "(" that starts one (the text may have other
// parentheses). `port` gets network order. False with `error` saying what is wrong.
bool parse_extended_passive_reply(const std::string& text, uint16_t& port, std::string& error);

// The EPRT argument "|2|address|port|" (|1| for IPv4) that names `endpoint`.
std::string extended_port_argument(const socket_address& endpoint);
