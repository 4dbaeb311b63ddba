// Server text on the terminal: what the screen receives for each kind of byte, the same
// result however the text is cut into pieces, and unchanged bytes for a stream that is not
// a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/terminal_text.h"

namespace {

// One row of the table: a label for failure messages, the bytes from the server and the bytes the
// screen should get.
struct escape_case {
    const char* what;
    std::string in;
    std::string out;
};

// A byte that may not reach the screen becomes \x and two lowercase hex digits. CR passes only
// directly before LF. UTF-8 is judged by the decoded character: c2 9b is U+009B, a control, so
// both bytes are escaped, while c2 a0 is U+00A0 and stays. Some literals are split, as in "\x9b"
// "2J", because a hex escape would otherwise take in the digit that follows.
const escape_case escape_cases[] = {
    {"plain text", "220 Service ready", "220 Service ready"},
    {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
    {"CR LF stays", "line\r\nnext", "line\r\nnext"},
    {"lone CR", "abc\rXYZ", "abc\\x0dXYZ"},
    {"CR at the end", "abc\r", "abc\\x0d"},
    {"NUL", std::string("a\0b", 3), "a\\x00b"},
    {"BEL and BS", "\a\b", "\\x07\\x08"},
    {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
    {"OSC 52 clipboard", "\x1b]52;c;ZWNobyBoaQ==\a", "\\x1b]52;c;ZWNobyBoaQ==\\x07"},
    {"window title", "\x1b]0;owned\x1b\\", "\\x1b]0;owned\\x1b\\"},
    {"DEL", "a\x7f", "a\\x7f"},
    {"8-bit CSI byte", "\x9b" "2J", "\\x9b2J"},
    {"C1 as UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
    {"two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"three-byte UTF-8", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
    {"four-byte UTF-8", "\xf0\x9f\x93\x81 dir", "\xf0\x9f\x93\x81 dir"},
    {"no-break space", "\xc2\xa0", "\xc2\xa0"},
    {"Latin-1 byte alone", "caf\xe9!", "caf\\xe9!"},
    {"sequence cut by ASCII", "\xe2\x82" "x", "\\xe2\\x82x"},
    {"sequence cut at the end", "ab\xf0\x9f", "ab\\xf0\\x9f"},
    {"stray continuation", "\x80\xbf", "\\x80\\xbf"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"invalid lead then ESC", "\xe2\x1b[m", "\\xe2\\x1b[m"},
    {"backslash stays", "C:\\dir", "C:\\dir"},
};

TEST(TerminalText, EachKindOfByteReachesTheScreenAsTheTableSays)
{
    for (const escape_case& c : escape_cases) {
        EXPECT_EQ(terminal::escape(c.in), c.out) << c.what;
    }
}

TEST(TerminalText, TheResultDoesNotDependOnWhereTheTextIsCut)
{
    for (const escape_case& c : escape_cases) {
        // Both ends are included, so an empty first piece and an empty second piece are tried too.
        for (std::size_t cut = 0; cut <= c.in.size(); cut++) {
            // A new escaper for each cut, since it carries an unfinished CR or UTF-8 sequence from
            // one feed to the next.
            terminal::escaper e;
            std::string out;
            e.feed(c.in.data(), cut, out);
            e.feed(c.in.data() + cut, c.in.size() - cut, out);
            // Releases what is still held back: in "abc\r" the CR waits for a possible LF, and
            // only here does it become \x0d.
            e.finish(out);
            EXPECT_EQ(out, c.out) << c.what << " cut at " << cut;
        }
    }
}

// A stream on a new pseudo-terminal's slave side.
struct pty_stream {
    int master = -1;
    std::FILE* slave = nullptr;
    // The slave side can be opened only after grantpt and unlockpt. If a step fails, slave stays
    // null and the test stops at its own check. O_NOCTTY keeps the new terminal from becoming the
    // controlling terminal of the test process.
    pty_stream()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (fd >= 0) slave = fdopen(fd, "w");
    }
    ~pty_stream()
    {
        // fclose also closes the descriptor given to fdopen, so that one needs no close of its
        // own.
        if (slave) std::fclose(slave);
        if (master >= 0) close(master);
    }
};

TEST(TerminalText, OnlyATerminalGetsTheEscapedForm)
{
    const std::string hostile = "name\x1b]52;c;eA==\a\xc3\xa9";
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(terminal::shown(file, hostile), hostile);
    std::fclose(file);

    pty_stream pty;
    ASSERT_NE(pty.slave, nullptr);
    // ESC and BEL are written out as text, while the two bytes of the valid UTF-8 letter pass.
    EXPECT_EQ(terminal::shown(pty.slave, hostile), "name\\x1b]52;c;eA==\\x07\xc3\xa9");
}

TEST(TerminalText, ThePrinterPassesBytesUnchangedToAFile)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The explicit length keeps the NUL and what follows it in the string. The 12 bytes end with
    // the CR, so the input closes on a byte whose treatment on a terminal would depend on the next
    // one.
    const std::string bytes("220 \x1b[2J\0\xff\xc3\r\n", 12);
    {
        // The inner block ends the printer's life before the file is read back.
        terminal::printer p(file);
        // Without the cast, 0xff would be passed as -1 where char is signed.
        for (char c : bytes) p.put(static_cast<unsigned char>(c));
    }
    // A stream opened for both directions must be repositioned between writing and reading.
    std::rewind(file);
    char buf[64];
    std::size_t n = std::fread(buf, 1, sizeof buf, file);
    std::fclose(file);
    EXPECT_EQ(std::string(buf, n), bytes);
}

}  // namespace
