// The seam between the control connection and the security layer.
#pragma once

#include <cstdarg>
#include <string>

#include "security/mechanism.h"
#include "state/state.h"

// Sends one command line followed by CR LF: unchanged when no mechanism is in force or the
// control level is clear, else as MIC (safe) or ENC (private). `not_protected` after its own
// message when protecting failed (nothing was sent); `send_failed` when the connection did
// not take the line (the server went away: its last words, if any, are still to be read).
enum class line_sent { sent, not_protected, send_failed };
line_sent secure_command(session& s, const char* text);

// Unseals the encoded text of a protected reply line (631, 632, 633) into `plain` (the
// plaintext line without CR LF). Returns false after printing its own message.
bool unseal_reply(session& s, int code, const std::string& encoded, std::string& plain);

// The mechanism that protects the command and reply lines of the session's connection, or null
// while they go in the clear: no mechanism, the control level clear (after CCC), or a
// mechanism that protects the socket itself, under which lines are plain text.
security::mechanism* line_protection(const session& s);

// The mechanism that carries the session's control connection's bytes itself (TLS), or null.
// Its read and write handle the connection also after CCC, in plain text then.
security::mechanism* socket_protection(const session& s);

// True while replies must arrive protected: a mechanism is in force and the commands have not
// been returned to the clear by an accepted CCC. After CCC the server answers in plain reply
// lines, which the reply reader then reads as replies (dropping them would hang the client).
bool replies_protected(const session& s);

// Formats (at most control_line_limit characters) and sends the text on the session's control
// connection with one send; true when all was sent.
bool control_printf(session& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// False (after saying so) when `text` holds a line end, which would put a second command on
// the connection; reply_code is reply_none then.
bool command_sendable(session& s, const char* text);

// The debug trace of a command ("---> text", a password never shown), under `debug`.
void trace_command(const session& s, const char* text);

// Sends one byte with one send; returns the byte or -1.
int socket_putc(int byte, int fd);
