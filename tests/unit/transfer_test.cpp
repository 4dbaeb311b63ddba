// Ascii line-end conversion, restart positioning, unique local names, PASV address parsing,
// EPSV replies and EPRT arguments, the statistics line, and the progress line's size and text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "state/state.h"
#include "transfer/ascii.h"
#include "transfer/data.h"
#include "transfer/stats.h"
#include "transfer/transfer.h"

namespace {

// The receive rules one byte at a time, as the protocol defines them; the oracle for the
// block-wise decoder. Returns the local bytes; counts bare LFs and the "#" marks due.
std::string decode_bytewise(const std::string& wire, bool keep_cr, int& bare, int& marks)
{
    std::size_t pos = 0;
    // Gives -1 at the end of the input. The cast keeps a 0xff byte at 255, so it cannot be taken
    // for the end.
    auto getc = [&]() -> int { return pos < wire.size() ? static_cast<unsigned char>(wire[pos++]) : -1; };
    std::string out;
    // Holds the number of wire bytes used so far, including the CRs and NULs that are dropped from
    // the output. At the top of each loop it is therefore the wire offset of the byte in c.
    long count = 0;
    long threshold = 1024;
    bare = 0;
    marks = 0;
    int c;
    while ((c = getc()) >= 0) {
        // An LF that follows a CR is read by the inner loop, so only an LF without a CR directly
        // before it is counted here.
        if (c == '\n') bare++;
        bool fresh = false;
        // A loop, because CRs can follow one another. In "\r\r\n" the first CR is kept as data,
        // the second joins the LF, and the result is "\r\n".
        while (c == '\r') {
            // Marks fall due only at a CR, and one CR may owe several: at offset 2500 the
            // threshold goes from 1024 over 2048 to 3072, which gives two marks.
            while (count >= threshold) {
                marks++;
                threshold += 1024;
            }
            count++;
            c = getc();
            if (c == '\n' && !keep_cr) break;
            out += '\r';
            // CR NUL stands for a plain CR: the CR is already in the output, and the NUL is
            // counted as a wire byte but not stored.
            if (c == '\0') {
                count++;
                fresh = true;
                break;
            }
        }
        if (fresh) continue;
        // The input ended right after a CR. That CR is already stored, and the end value must not
        // be appended as a character.
        if (c < 0) break;
        out += static_cast<char>(c);
        count++;
    }
    return out;
}

// The block-wise decoder fed in pieces of the given sizes, counting marks as the receiver does.
std::string decode_blocks(const std::string& wire, bool keep_cr, const std::vector<std::size_t>& pieces,
                          int& bare, int& marks)
{
    ascii_decoder d(keep_cr);
    std::string out;
    long count = 0;
    long threshold = 1024;
    marks = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; at < wire.size(); k++) {
        // The sizes are used in turn and start again when the list runs out, and the last piece is
        // cut to what remains. An empty list means one piece with everything. A list of zeros only
        // would never advance.
        std::size_t n = std::min(pieces.empty() ? wire.size() : pieces[k % pieces.size()], wire.size() - at);
        // One byte larger than the piece, because a CR held from the piece before can come out
        // along with it: "a\r" followed by "b" makes the second call yield "\rb".
        std::vector<char> buf(n + 1);
        std::ptrdiff_t last_cr = -1;
        std::size_t m = d.decode(wire.data() + at, n, buf.data(), &last_cr);
        // Looking at the last CR of the piece is enough. The loop catches up on every threshold
        // passed by then, so the total equals that of checking at each CR.
        if (last_cr >= 0) {
            while (count + last_cr >= threshold) {
                marks++;
                threshold += 1024;
            }
        }
        // Added only after the marks, since last_cr is an offset within this piece and needs the
        // count at the start of the piece.
        count += static_cast<long>(n);
        out.append(buf.data(), m);
        at += n;
    }
    char tail[1];
    // At most one CR can still be held, when the wire ends on it, so one byte of room is enough.
    out.append(tail, d.finish(tail));
    bare = static_cast<int>(d.bare_linefeeds);
    return out;
}

TEST(AsciiDecode, Table)
{
    struct row {
        std::string wire;
        bool keep_cr;
        std::string local;
        int bare;
    };
    // With keep_cr false, CR LF becomes LF and CR NUL becomes CR. In the row with CR, NUL and LF
    // the NUL ends the pair, so the LF after it counts as bare although a CR stands before it in
    // the local text.
    const row rows[] = {
        {"ab\r\nc\r\n", false, "ab\nc\n", 0},
        {"ab\r\nc\r\n", true, "ab\r\nc\r\n", 0},
        {std::string("a\r\0b", 4), false, "a\rb", 0},
        {"a\nb\n", false, "a\nb\n", 2},
        {"a\rb", false, "a\rb", 0},
        {"a\r", false, "a\r", 0},
        {"\r\r\n", false, "\r\n", 0},
        {std::string("\r\0\n", 3), false, "\r\n", 1},
        {"", false, "", 0},
    };
    for (const row& r : rows) {
        // Whole, and split at every position.
        for (std::size_t split = 0; split <= r.wire.size(); split++) {
            std::vector<std::size_t> pieces;
            // The second size is larger than the rest, and decode_blocks cuts it down. Split 0
            // leaves the list empty and decodes the text whole.
            if (split > 0) pieces = {split, r.wire.size()};
            int bare = 0, marks = 0;
            EXPECT_EQ(decode_blocks(r.wire, r.keep_cr, pieces, bare, marks), r.local) << "split " << split;
            EXPECT_EQ(bare, r.bare);
        }
    }
}

TEST(AsciiDecode, AgreesWithTheBytewiseRulesOnRandomData)
{
    // A fixed seed makes a failing round come back on every run.
    std::mt19937 rng(12345);
    // Three of the five characters are CR, LF and NUL, so pairs and runs of them are frequent,
    // also across the cuts between pieces.
    const char alphabet[] = {'a', '\r', '\n', '\0', 'z'};
    for (int round = 0; round < 300; round++) {
        std::string wire;
        const std::size_t len = rng() % 6000;
        for (std::size_t i = 0; i < len; i++) wire += alphabet[rng() % 5];
        const bool keep_cr = rng() % 2;
        // Short, long and single-byte pieces alternate. The long ones can cross more than one 1024
        // threshold, and the single byte often separates a CR from the byte that decides its
        // meaning.
        std::vector<std::size_t> pieces = {1 + rng() % 7, 1 + rng() % 3000, 1};
        int bare_ref, marks_ref, bare, marks;
        std::string expected = decode_bytewise(wire, keep_cr, bare_ref, marks_ref);
        EXPECT_EQ(decode_blocks(wire, keep_cr, pieces, bare, marks), expected);
        EXPECT_EQ(bare, bare_ref);
        EXPECT_EQ(marks, marks_ref);
    }
}

TEST(AsciiEncode, EveryLineEndBecomesCrLf)
{
    const std::string local = "ab\nc\n";
    // Twice the input is the worst case, a text of nothing but LFs.
    std::vector<char> out(2 * local.size());
    // Starts at a value that is neither an offset nor the -1 for no line end, so a missing
    // assignment shows.
    std::ptrdiff_t last_lf = -2;
    std::size_t n = ascii_encode(local.data(), local.size(), out.data(), &last_lf);
    EXPECT_EQ(std::string(out.data(), n), "ab\r\nc\r\n");   // two lines ab and c: 7 bytes
    EXPECT_EQ(last_lf, 5);                                  // wire count before the last CR

    const std::string no_lines = "x\ry";
    // last_lf still holds 5 from the first call, so the -1 below shows that it is set anew. A lone
    // CR in the local text is sent as it is.
    n = ascii_encode(no_lines.data(), no_lines.size(), out.data(), &last_lf);
    EXPECT_EQ(std::string(out.data(), n), "x\ry");
    EXPECT_EQ(last_lf, -1);
}

class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the six X characters.
        char tmpl[] = "/tmp/transfer_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before the code under test looks at it.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
    std::string dir_;
};

TEST_F(LocalFiles, AsciiRestartCountsALineEndAsTwoBytes)
{
    write("f", "ab\nc\n");
    int fd = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct row {
        int64_t offset;
        bool ok;
        int64_t position;
    };
    // The file has 5 bytes, its wire form "ab\r\nc\r\n" has 7. Offset 3 lies between CR and LF and
    // offset 4 after the LF, and both lead to local position 3, just past the first line end.
    // Offset 7 is the end of the file, and 8 lies beyond it and is refused.
    const row rows[] = {{0, true, 0}, {2, true, 2}, {3, true, 3}, {4, true, 3}, {5, true, 4}, {7, true, 5}, {8, false, 0}};
    for (const row& r : rows) {
        int64_t position = -1;
        // All rows share one descriptor, so each call must count from the start of the file
        // wherever the row before left it.
        bool ok = ascii_restart_position(fd, r.offset, position);
        EXPECT_EQ(ok, r.ok) << r.offset;
        if (ok) {
            EXPECT_EQ(position, r.position) << r.offset;
            // The descriptor itself must stand at the reported position, not just the number be
            // right.
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), r.position) << r.offset;
        }
    }
    close(fd);
}

TEST_F(LocalFiles, UniqueLocalNames)
{
    std::string unique;
    write("x", "");
    ASSERT_TRUE(unique_local_name(path("x"), unique));
    EXPECT_EQ(unique, path("x.1"));

    // With x.1 to x.9 taken the search has to go on to two digits. Once x.99 is taken as well it
    // gives up.
    for (int i = 1; i <= 9; i++) write("x." + std::to_string(i), "");
    ASSERT_TRUE(unique_local_name(path("x"), unique));
    EXPECT_EQ(unique, path("x.10"));

    for (int i = 10; i <= 99; i++) write("x." + std::to_string(i), "");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(unique_local_name(path("x"), unique));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "runique: can't find unique file name.\n");

    // A name that leaves no room for the suffix is refused, not cut.
    std::string long_name = dir_ + "/" + std::string(257 - dir_.size() - 1, 'n');
    ASSERT_EQ(long_name.size(), 257u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(unique_local_name(long_name, unique));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "local: " + long_name + ": File name too long\n");

    // Here the directory is missing, so the system's error is reported at once instead of trying
    // further suffixes.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(unique_local_name(path("nodir/x"), unique));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "local: " + path("nodir/x") + ": No such file or directory\n");

    // A component the file system holds only without a suffix: its own error, not "can't
    // find" (the name is relative, so it is short enough for the suffix check above).
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const std::string longest(255, 'm');
    write(longest, "");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool found = unique_local_name(longest, unique);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // The old directory is restored before the results are checked. A failed check would otherwise
    // leave the process in a directory that TearDown removes.
    ASSERT_EQ(chdir(here), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "local: " + longest + ".1: File name too long\n");
}

TEST(PassiveAddress, ParsingAndChecks)
{
    struct row {
        const char* text;
        bool ok;
        const char* address;
        int port;
    };
    // The last two numbers are the high and low byte of the port: 19 * 256 + 137 = 5001. Blanks
    // may stand before a number but not after it, and anything behind the sixth number is ignored.
    // Each number must lie between 0 and 255, and one too long for an integer must be refused, not
    // wrapped into range.
    const row rows[] = {
        {"192,0,2,7,19,137", true, "192.0.2.7", 5001},
        {" 10, 0, 0, 1, 4, 1", true, "10.0.0.1", 1025},
        {"127,0,0,1,255,255) trailing", true, "127.0.0.1", 65535},
        {"0,0,0,0,0,0", true, "0.0.0.0", 0},
        {"1,2,3,4,5,6,7", true, "1.2.3.4", 1286},
        {"1,2,3,4,5", false, "", 0},
        {"256,0,0,1,1,1", false, "", 0},
        {"1,2,3,4,1,256", false, "", 0},
        {"1,2,3,4,5,-1", false, "", 0},
        {"1,2,3,4,99999999999999999999,1", false, "", 0},
        {"1 ,2,3,4,5,6", false, "", 0},
        {"a,b,c,d,e,f", false, "", 0},
        {"", false, "", 0},
    };
    for (const row& r : rows) {
        sockaddr_in ep{};
        bool ok = parse_passive_address(r.text, ep);
        EXPECT_EQ(ok, r.ok) << r.text;
        // The fields are compared only when the text was accepted as expected; a wrong verdict is
        // already reported above.
        if (ok && r.ok) {
            EXPECT_STREQ(inet_ntoa(ep.sin_addr), r.address) << r.text;
            EXPECT_EQ(ntohs(ep.sin_port), r.port) << r.text;
            EXPECT_EQ(ep.sin_family, AF_INET);
        }
    }
}

TEST(ExtendedPassiveReply, DelimitersAndPortRange)
{
    struct row {
        const char* text;
        int port;   // 0: refused
    };
    const row rows[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r", 6446},
        {"229 Entering Extended Passive Mode (!!!1!)", 1},
        {"229 ok (###65535#) trailing words", 65535},
        {"229 (|||021|)", 21},
        {"229 Entering Extended Passive Mode (|||0|)", 0},
        {"229 Entering Extended Passive Mode (|||65536|)", 0},
        {"229 Entering Extended Passive Mode (|||99999999999|)", 0},
        {"229 Entering Extended Passive Mode (|||6446!)", 0},
        {"229 Entering Extended Passive Mode (||6446|)", 0},
        {"229 Entering Extended Passive Mode |||6446|", 0},
        {"229 Entering Extended Passive Mode (|||6446|", 0},
        {"229 Entering Extended Passive Mode (|||64a6|)", 0},
        {"229 Entering Extended Passive Mode (||||)", 0},
        {"229 Entering Extended Passive Mode (|||-1|)", 0},
        {"229 Entering Extended Passive Mode (||| 6446|)", 0},
        {"229 Entering Extended Passive Mode (|2|::1|6446|)", 0},
        {"229 Entering Extended Passive Mode (|1|127.0.0.1|6446|)", 0},
        {"229 Entering Extended Passive Mode (111641)", 0},       // a digit is no delimiter
        {"229 Entering Extended Passive Mode (   6446 )", 0},     // nor is a blank
        {"229 (|||", 0},
        {"", 0},
        // The port field is the first "(" that starts one; text before it may hold others.
        {"229 Entering Extended Passive Mode (see RFC 2428) (|||6446|)", 6446},
        {"229 Entering Extended Passive Mode ((|||6446|))", 6446},
        {"229 (a) (b(c) (!!!7!) (", 7},
        {"229 (|||6446|) (|||21|)", 6446},
        {"229 Entering Extended Passive Mode (see RFC 2428) (|||0|)", 0},
        {"229 Entering Extended Passive Mode (see RFC 2428) (||6446|)", 0},
        {"229 Entering Extended Passive Mode (see RFC 2428) (|||6446!)", 0},
        {"229 Entering Extended Passive Mode (see RFC 2428) (|||6446|", 0},
        {"229 Entering Extended Passive Mode (see RFC 2428)\r\n(|||6446|)", 0},
    };
    for (const row& r : rows) {
        uint16_t port = 0;
        std::string error;
        bool ok = parse_extended_passive_reply(r.text, port, error);
        EXPECT_EQ(ok, r.port != 0) << r.text;
        if (ok) EXPECT_EQ(ntohs(port), r.port) << r.text;
        else EXPECT_FALSE(error.empty()) << r.text;
    }
}

// A refusal names what is wrong; with no port field anywhere, the first "(" tells.
TEST(ExtendedPassiveReply, RefusalsSayWhatIsWrong)
{
    const std::string fields = "the protocol and address fields are not empty between three equal delimiters: ";
    const std::string number = "the port is not a number between delimiters: ";
    const std::pair<std::string, std::string> rows[] = {
        {"229 Entering Extended Passive Mode |||6446|", "no parenthesis: 229 Entering Extended Passive Mode |||6446|"},
        {"229 (||6446|)\r\n", fields + "229 (||6446|)"},
        {"229 (|||64a6|)", number + "229 (|||64a6|)"},
        {"229 (|||0|)", "port 0 is outside 1 to 65535"},
        {"229 (see RFC 2428) (|||6446!)", fields + "229 (see RFC 2428) (|||6446!)"},
        {"229 (|||64a6|) (||6446|)", number + "229 (|||64a6|) (||6446|)"},
        {"229 (see RFC 2428) (|||655360|)", fields + "229 (see RFC 2428) (|||655360|)"},
        {"229 (see RFC 2428) (|||65536|)", "port 65536 is outside 1 to 65535"},
        {"229 (see RFC 2428) (|||0|)", "port 0 is outside 1 to 65535"},
    };
    for (const auto& [text, expected] : rows) {
        uint16_t port = 0;
        std::string error;
        EXPECT_FALSE(parse_extended_passive_reply(text, port, error)) << text;
        EXPECT_EQ(error, expected) << text;
    }
}

TEST(ExtendedPortArgument, BothFamilies)
{
    socket_address six{};
    six.v6().sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &six.v6().sin6_addr), 1);
    // set_port takes network byte order, while the argument text shows the port as an ordinary
    // decimal number.
    six.set_port(htons(50123));
    EXPECT_EQ(extended_port_argument(six), "|2|2001:db8::7|50123|");
    socket_address four{};
    four.v4().sin_family = AF_INET;
    four.v4().sin_addr.s_addr = htonl(0x7f000001);
    four.set_port(htons(21));
    EXPECT_EQ(extended_port_argument(four), "|1|127.0.0.1|21|");
    EXPECT_TRUE(six.same_host(six));
    // Addresses of different families never count as the same host.
    EXPECT_FALSE(six.same_host(four));
    socket_address other = six;
    other.set_port(htons(1));
    EXPECT_TRUE(six.same_host(other));   // the port is not compared
    // Changes the lowest bit of the last address byte, so 2001:db8::7 becomes 2001:db8::6; a
    // single differing bit is enough.
    other.v6().sin6_addr.s6_addr[15] ^= 1;
    EXPECT_FALSE(six.same_host(other));
}

TEST(Statistics, LineFormat)
{
    struct row {
        int64_t bytes;
        platform::time_value start, end;
        const char* line;
    };
    const row rows[] = {
        {20480, {10, 0}, {10, 500000}, "20480 bytes received in 0.5 seconds (40 Kbytes/s)\n"},
        {419430, {0, 0}, {1, 0}, "419430 bytes received in 1 seconds (4.1e+02 Kbytes/s)\n"},
        {2048, {5, 0}, {5, 0}, "2048 bytes received in 0 seconds (2 Kbytes/s)\n"},
        {1024, {1, 900000}, {3, 200000}, "1024 bytes received in 1.3 seconds (0.77 Kbytes/s)\n"},
        // Counts past 4 GiB.
        {5368709120LL, {0, 0}, {2, 0}, "5368709120 bytes received in 2 seconds (2.6e+06 Kbytes/s)\n"},
    };
    settings cfg;
    cfg.verbose = 1;
    for (const row& r : rows) {
        testing::internal::CaptureStdout();
        print_transfer_statistics(cfg, r.bytes, "received", r.start, r.end);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.line);
    }
    cfg.verbose = 0;
    testing::internal::CaptureStdout();
    print_transfer_statistics(cfg, 1000, "sent", {0, 0}, {1, 0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ProgressLine, SizeInReply)
{
    struct row {
        const char* text;
        int64_t size;
    };
    const row rows[] = {
        {"150 Opening BINARY mode data connection for f (1234 bytes).", 1234},
        {"(0 bytes)", 0},
        {"150 f (0000000000000000000000000042 bytes)", 42},
        {"150 Opening BINARY mode data connection for f.", -1},
        {"150 f (bytes)", -1},
        {"150 f 12 bytes)", -1},
        {"150 f (12 bytes", -1},
        // Sizes up to 4 EiB are taken; a number past it, or past int64_t, is no size.
        {"150 f (4611686018427387904 bytes)", largest_plausible_size},
        {"150 f (4611686018427387905 bytes)", -1},
        {"150 f (9223372036854775807 bytes)", -1},
        {"150 f (99999999999999999999999 bytes)", -1},
    };
    for (const row& r : rows) EXPECT_EQ(size_in_reply(r.text), r.size) << r.text;
}

TEST(ProgressLine, TextForAnyInput)
{
    constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
    constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct row {
        int64_t bytes, total;
        double rate;
        const char* line;
    };
    const row rows[] = {
        {512, -1, 0, "512 B  0 B/s"},
        {1536, 4096, 1024, "1.5 KiB of 4.0 KiB (37%)  1.0 KiB/s  0:03 left"},
        {0, 7200000, 1000, "0 B of 6.9 MiB (0%)  1000 B/s  2:00:00 left"},
        {5000, 4096, 100, "4.9 KiB  100 B/s"},   // more than announced: the size was wrong
        // The time left stops at 9999:59:59, however slow the rate.
        {0, 35999999, 1, "0 B of 34.3 MiB (0%)  1 B/s  9999:59:59 left"},
        {0, 36000000, 1, "0 B of 34.3 MiB (0%)  1 B/s  9999:59:59 left"},
        {0, int64_t{1} << 40, 1, "0 B of 1.0 TiB (0%)  1 B/s  9999:59:59 left"},
        {0, largest_plausible_size, 0.5, "0 B of 4194304.0 TiB (0%)  0 B/s  9999:59:59 left"},
        // A size past the bound is unknown.
        {1000, int64_max, 0.5, "1000 B  0 B/s"},
        {1000, largest_plausible_size + 1, 100, "1000 B  100 B/s"},
        // Counts below zero and rates that are no rate.
        {-1, 100, 10, "0 B of 100 B (0%)  10 B/s  0:10 left"},
        {int64_min, 1, 1, "0 B of 1 B (0%)  1 B/s  0:01 left"},
        {100, 200, nan, "100 B of 200 B (50%)  0 B/s"},
        {100, 200, -5, "100 B of 200 B (50%)  0 B/s"},
        {100, 200, -0.0, "100 B of 200 B (50%)  0 B/s"},
        {100, 200, inf, "100 B of 200 B (50%)  4194304.0 TiB/s  0:00 left"},
        {100, 200, 1e300, "100 B of 200 B (50%)  4194304.0 TiB/s  0:00 left"},
    };
    for (const row& r : rows)
        EXPECT_EQ(progress_text(r.bytes, r.total, r.rate), r.line)
            << r.bytes << " of " << r.total << " at " << r.rate;
}

TEST(ProgressLine, TextFitsTheWidth)
{
    constexpr int64_t MiB = int64_t{1} << 20;
    const int64_t done = 215 * MiB + 400 * 1024, total = 500 * MiB;
    const double rate = 7.5 * MiB;
    struct row {
        int64_t bytes, total;
        double rate;
        std::size_t width;
        const char* line;
    };
    // Shorter fields first, then fewer fields, down to nothing at all.
    const row rows[] = {
        {done, total, rate, 80, "215.4 MiB of 500.0 MiB (43%)  7.5 MiB/s  0:38 left"},
        {done, total, rate, 50, "215.4 MiB of 500.0 MiB (43%)  7.5 MiB/s  0:38 left"},
        {done, total, rate, 49, "215.4M/500.0M 43% 7.5M/s 0:38 left"},
        {done, total, rate, 34, "215.4M/500.0M 43% 7.5M/s 0:38 left"},
        {done, total, rate, 33, "215.4M 43% 7.5M/s 0:38 left"},
        {done, total, rate, 26, "43% 7.5M/s 0:38 left"},
        {done, total, rate, 19, "43% 0:38 left"},
        {done, total, rate, 12, "43%"},
        {done, total, rate, 2, ""},
        {done, total, rate, 0, ""},
        {done, total, 0, 30, "215.4M/500.0M 43% 0B/s"},        // no time left without a rate
        {done, -1, rate, 20, "215.4 MiB  7.5 MiB/s"},
        {done, -1, rate, 19, "215.4M 7.5M/s"},
        {done, -1, rate, 12, "215.4M"},
        {done, -1, rate, 5, ""},
        {512, -1, 100, 11, "512B 100B/s"},
    };
    for (const row& r : rows)
        EXPECT_EQ(progress_text(r.bytes, r.total, r.rate, r.width), r.line)
            << r.bytes << " of " << r.total << " at " << r.rate << " in " << r.width;

    // Whatever the figures, the line never passes the width, and is whole when it fits.
    const int64_t counts[] = {0, 1, 1023, done, total, largest_plausible_size, std::numeric_limits<int64_t>::max()};
    const int64_t totals[] = {-1, 1, total, largest_plausible_size, std::numeric_limits<int64_t>::max()};
    const double rates[] = {0, 1, rate, 1e300, std::numeric_limits<double>::quiet_NaN()};
    for (int64_t b : counts)
        for (int64_t t : totals)
            for (double v : rates) {
                const std::string whole = progress_text(b, t, v);
                for (std::size_t w : {std::size_t{0}, std::size_t{3}, std::size_t{20}, std::size_t{40},
                                      std::size_t{60}, std::size_t{80}, whole.size()}) {
                    const std::string line = progress_text(b, t, v, w);
                    EXPECT_LE(line.size(), w) << line;
                    if (whole.size() <= w) {
                        EXPECT_EQ(line, whole);
                    }
                }
            }
}

}  // namespace
