// Commands written before their turn (the send-ahead mode of mget). Their replies
// are owed: each is read, in order, when the same command comes to be sent, and a command
// that differs first has every owed reply read before it goes out.
#pragma once

#include <string>

#include "state/state.h"

// Writes `text` now, through the same (protected) send path as any command, and notes its
// reply as owed. False when there is no control connection.
bool write_ahead(session& s, const std::string& text);

// While one of these is open, send_command writes and notes its commands as write_ahead does
// and returns class 2 without reading: the data connection set-up makes its PORT this way.
class writing_ahead {
public:
    explicit writing_ahead(session& s);
    ~writing_ahead();
    writing_ahead(const writing_ahead&) = delete;
    writing_ahead& operator=(const writing_ahead&) = delete;
private:
    session& s_;
};
bool writing_ahead_now(const session& s);

// For send_command: what is owed for `text`. not_owed: it is to be written (any owed replies
// are read first); reply_to_read: it was the first command written ahead and its reply is the
// next one to read; preliminary_read: that, and its preliminary reply came early (before the
// reply of a command written before it) and is in the session's reply_code and reply_text now.
enum class ahead_reply { not_owed, reply_to_read, preliminary_read };
ahead_reply take_ahead(session& s, const std::string& text);

// The reply just read (the session's reply_code and reply_text, class 1) is the preliminary reply of
// the first command still owed, sent before the reply of the command written ahead of it (a
// server that makes the data connection of a PORT in its own time answers the RETR behind it
// first). False when no transfer command is owed next: the reply is then no such thing.
bool note_early_preliminary(session& s);

// After an early preliminary reply, the PORT ahead of that transfer failed: a server that
// answers so gives that failure only as the PORT's reply and sends nothing more for the
// transfer, so none is owed for it any longer.
void forget_early_answered(session& s);

// The text of the last command written ahead ("" when none is owed).
std::string last_written_ahead(const session& s);

// The number of replies still owed.
int owed_replies(session& s);

// Reads every owed reply. The listener named by a PORT written ahead is closed first, so no
// transfer asked for ahead can start. Interrupts only count here (three give the server up).
// What the replies refuse was asked for ahead of its turn and is no failure; false only when
// the connection was lost on the way.
bool drain_ahead(session& s);

// Counts the surprises (each drain, each early preliminary reply): after one a command goes
// on in lock-step.
int drain_count(const session& s);

// The listener made for a PORT written ahead, and that PORT's text.
void set_ahead_listener(session& s, int fd, const std::string& port_text);
// When `fd` is that listener: hands out the PORT text and forgets the listener.
bool take_ahead_listener(session& s, int fd, std::string& port_text);
