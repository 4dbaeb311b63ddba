// Commands written before their turn (the send-ahead mode of mget). Their replies
// are owed: each is read, in order, when the same command comes to be sent, and a command
// that differs first has every owed reply read before it goes out.
#pragma once

#include <string>

// Writes `text` now, through the same (protected) send path as any command, and notes its
// reply as owed. False when there is no control connection.
bool write_ahead(const std::string& text);

// While one of these is open, send_command writes and notes its commands as write_ahead does
// and returns class 2 without reading: the data connection set-up makes its PORT this way.
class writing_ahead {
public:
    writing_ahead();
    ~writing_ahead();
    writing_ahead(const writing_ahead&) = delete;
    writing_ahead& operator=(const writing_ahead&) = delete;
};
bool writing_ahead_now();

// For send_command: true when `text` is the first command written ahead, whose reply is then
// the next one to read (nothing is written). Any other owed replies are read first.
bool take_ahead(const std::string& text);

// The text of the last command written ahead ("" when none is owed).
std::string last_written_ahead();

// The number of replies still owed.
int owed_replies();

// Reads every owed reply. The listener named by a PORT written ahead is closed first, so no
// transfer asked for ahead can start. Interrupts only count here (three give the server up).
void drain_ahead();

// Counts the drains: each is a surprise after which a command goes on in lock-step.
int drain_count();

// The listener made for a PORT written ahead, and that PORT's text.
void set_ahead_listener(int fd, const std::string& port_text);
// When `fd` is that listener: hands out the PORT text and forgets the listener.
bool take_ahead_listener(int fd, std::string& port_text);
