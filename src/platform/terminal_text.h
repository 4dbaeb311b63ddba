// Server text on the terminal. Greetings, replies, listings and names that a server chose
// reach the user's screen through here: when the stream is a terminal, control characters
// are shown escaped as \xHH (C0 other than TAB and LF, a CR not followed by LF, DEL, C1 code
// points, and bytes that are not part of valid UTF-8), so that no escape sequence of a
// server can drive the terminal; valid UTF-8 stays as it is. A stream that is not a
// terminal (a file, a pipe) gets the bytes unchanged.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace terminal {

// True when `fd` is a terminal.
bool is_terminal(int fd);

// The escaping of a byte stream that may arrive in pieces: a UTF-8 sequence or a CR cut
// between two pieces is held until the next one decides it.
class escaper {
public:
    // Appends the escaped form of `n` bytes to `out`.
    void feed(const char* data, std::size_t n, std::string& out);
    void feed(unsigned char c, std::string& out);
    // Appends whatever is held (an unfinished sequence, escaped) and starts afresh.
    void finish(std::string& out);

private:
    unsigned char held_[4] = {};
    std::size_t held_count_ = 0;
    std::size_t needed_ = 0;      // bytes the held UTF-8 sequence needs in all
    bool held_cr_ = false;
    void escape_held(std::string& out);
};

// The escaped form of a whole text.
std::string escape(const std::string& text);

// `text` as it is to be printed on `stream`: escaped when it is a terminal, else unchanged.
std::string shown(std::FILE* stream, const std::string& text);
std::string shown(std::FILE* stream, const char* text);

// Prints server text that arrives a byte at a time (a reply line) on a stdio stream; whether
// the stream is a terminal is looked at once, when the printer is made.
class printer {
public:
    explicit printer(std::FILE* stream);
    ~printer() { finish(); }
    printer(const printer&) = delete;
    printer& operator=(const printer&) = delete;
    void put(int c);
    // Prints what is held; call before anything else is printed on the stream.
    void finish();

private:
    std::FILE* stream_;
    bool escaping_;
    escaper escaper_;
    std::string pending_;
};

}  // namespace terminal
