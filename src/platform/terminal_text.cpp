/*
 * Turns untrusted bytes into text that a terminal can display without acting on it. The escaper is
 * a state machine fed one byte at a time: it holds either a lone CR or the start of a UTF-8
 * sequence, never both, until later bytes decide the matter. escape runs it over a whole string,
 * while printer keeps one alive between bytes; both need finish at the end, or held bytes would be
 * lost.
 */
#include "platform/terminal_text.h"

#include <unistd.h>

namespace terminal {

namespace {

void escape_byte(unsigned char c, std::string& out)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
}

// Bytes a sequence led by `c` has in all; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char c)
{
    // C0 and C1 could lead only overlong forms, and F5 upwards only code points past U+10FFFF, so
    // they get 0.
    if (c >= 0xc2 && c <= 0xdf) return 2;
    if (c >= 0xe0 && c <= 0xef) return 3;
    if (c >= 0xf0 && c <= 0xf4) return 4;
    return 0;
}

// True when `c` may stand at position `index` (1..3) of a sequence led by `lead`: the
// second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
bool continues(unsigned char lead, std::size_t index, unsigned char c)
{
    if (index == 1) {
        if (lead == 0xe0) return c >= 0xa0 && c <= 0xbf;
        // For example, ED A0 would begin the surrogate U+D800 and is refused, while ED 9F is
        // accepted.
        if (lead == 0xed) return c >= 0x80 && c <= 0x9f;
        if (lead == 0xf0) return c >= 0x90 && c <= 0xbf;
        if (lead == 0xf4) return c >= 0x80 && c <= 0x8f;
    }
    return c >= 0x80 && c <= 0xbf;
}

}  // namespace

bool is_terminal(int fd) { return isatty(fd) == 1; }

void escaper::escape_held(std::string& out)
{
    for (std::size_t i = 0; i < held_count_; i++) escape_byte(held_[i], out);
    held_count_ = 0;
    needed_ = 0;
}

void escaper::feed(unsigned char c, std::string& out)
{
    // A held CR is settled before c is looked at. For CR CR LF the first CR comes out as \x0d, the
    // second is held in its turn, and the LF then releases it as a plain line end.
    if (held_cr_) {
        held_cr_ = false;
        if (c == '\n') {
            out += "\r\n";
            return;
        }
        escape_byte('\r', out);
    }
    if (needed_ != 0) {
        // held_count_ is also the position c would take, so it runs from 1 to 3 here and held_
        // cannot overflow.
        if (continues(held_[0], held_count_, c)) {
            held_[held_count_++] = c;
            if (held_count_ == needed_) {
                // U+0080..U+009F are the C1 controls: shown escaped like their raw bytes.
                if (held_[0] == 0xc2 && held_[1] <= 0x9f) {
                    escape_held(out);
                } else {
                    out.append(reinterpret_cast<const char*>(held_), held_count_);
                    held_count_ = 0;
                    needed_ = 0;
                }
            }
            return;
        }
        // The byte that broke the sequence is not part of it and goes on to be judged by itself:
        // E2 82 41 gives \xe2\x82 followed by A.
        escape_held(out);   // cut short: the bytes so far are not text
    }
    if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f)) {
        out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
        held_cr_ = true;
    } else if (std::size_t length = sequence_length(c)) {
        held_[0] = c;
        held_count_ = 1;
        needed_ = length;
    } else {
        escape_byte(c, out);
    }
}

void escaper::feed(const char* data, std::size_t n, std::string& out)
{
    for (std::size_t i = 0; i < n; i++) feed(static_cast<unsigned char>(data[i]), out);
}

void escaper::finish(std::string& out)
{
    // Clearing the held state lets the same escaper start on a new text.
    escape_held(out);
    if (held_cr_) escape_byte('\r', out);
    held_cr_ = false;
}

std::string escape(const std::string& text)
{
    escaper e;
    std::string out;
    e.feed(text.data(), text.size(), out);
    e.finish(out);
    return out;
}

std::string shown(std::FILE* stream, const std::string& text)
{
    return is_terminal(fileno(stream)) ? escape(text) : text;
}

std::string shown(std::FILE* stream, const char* text) { return shown(stream, std::string(text ? text : "")); }

printer::printer(std::FILE* stream) : stream_(stream), escaping_(is_terminal(fileno(stream))) {}

void printer::put(int c)
{
    if (!escaping_) {
        putc(c, stream_);
        return;
    }
    pending_.clear();
    escaper_.feed(static_cast<unsigned char>(c), pending_);
    // Nothing is printed while the byte is being held; a later put or finish brings it out.
    if (!pending_.empty()) fwrite(pending_.data(), 1, pending_.size(), stream_);
}

void printer::finish()
{
    if (!escaping_) return;
    pending_.clear();
    escaper_.finish(pending_);
    if (!pending_.empty()) fwrite(pending_.data(), 1, pending_.size(), stream_);
}

}  // namespace terminal
