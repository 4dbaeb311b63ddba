// read_reply over a socketpair: the server's bytes are written to one end before reading,
// the client's answers are read back from it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "control/reply.h"
#include "control/secure.h"
#include "security/mechanism.h"
#include "state/state.h"
#include "socket_pair.h"

namespace {

class ReplyTest : public ::testing::Test {
protected:
    settings cfg;
    session s{cfg};
    int server = -1;
    reply last;   // the value of the last read_shown

    void SetUp() override
    {
        ASSERT_TRUE(open_socket_pair(s.control_socket, server));
        s.is_connected = 1;
        s.host_name = "srv";
        cfg.verbose = 1;
    }
    void TearDown() override
    {
        if (s.control_socket >= 0) close(s.control_socket);
        if (server >= 0) close(server);
    }

    void serve(const std::string& bytes)
    {
        ASSERT_EQ(write(server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the client sent back so far (without waiting).
    std::string answers() { return drain(server); }

    // Reads one reply and returns what it showed on standard output.
    std::string read_shown(int& reply_class, bool quit_sent = false, const char* search_key = nullptr)
    {
        testing::internal::CaptureStdout();
        last = read_reply(s, quit_sent, search_key);
        reply_class = last.reply_class;
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ReplyTest, MultiLineReplyEndsOnlyAtTheFirstCodeFollowedByABlank)
{
    serve("230-Welcome\r\n hello\r\n230-Second\r\n230 Done\r\n200 Next\r\n");
    int c;
    std::string shown = read_shown(c);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.reply_code, 230);
    EXPECT_EQ(s.reply_text, "230 Done\r");
    EXPECT_EQ(shown, "230-Welcome\n hello\n230-Second\n230 Done\n");
    // Nothing after the reply's final LF was consumed.
    shown = read_shown(c);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.reply_code, 200);
    EXPECT_EQ(shown, "200 Next\n");
}

TEST_F(ReplyTest, MultiLineReplyWhoseOtherLinesCarryOtherCodes)
{
    serve("211-Features:\r\n200-inner\r\n MDTM\r\n211 End\r\n");
    int c;
    read_shown(c);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.reply_code, 211);
    EXPECT_EQ(s.reply_text, "211 End\r");
}

TEST_F(ReplyTest, TelnetOptionRequestsAreRefusedWithExactlyThreeBytes)
{
    // WILL 1, DO 24 inside the code, IAC IAC, then WONT 0 and DONT 0.
    static const char bytes[] = "\xff\xfb\x01" "2\xff\xfd\x18" "20 \xff\xff" "ok\xff\xfc\x00\xff\xfe\x00\r\n";
    serve(std::string(bytes, sizeof bytes - 1));
    int c;
    std::string shown = read_shown(c);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.reply_code, 220);
    EXPECT_EQ(shown, "220 ok\n");
    EXPECT_EQ(answers(), std::string("\xff\xfe\x01" "\xff\xfc\x18" "\xff\xfe\x00" "\xff\xfc\x00", 12));
}

struct display_case {
    int verbose;
    int tag;
    const char* reply;
    const char* shown;
};

TEST_F(ReplyTest, DisplayFollowsVerboseAndTheHostTag)
{
    const display_case cases[] = {
        {1, 0, "550 No such file\r\n", "550 No such file\n"},
        {0, 0, "550 No such file\r\n", "No such file\n"},
        {0, 0, "250 OK\r\n", ""},
        {-1, 0, "550 No such file\r\n", ""},
        {2, 0, "200-a\r\n200 b\r\n", "200-a\n200 b\n"},
        {1, 1, "200-a\r\n200 b\r\n", "srv:200-a\nsrv:200 b\n"},
        {0, 1, "550 No such file\r\n", "srv:No such file\n"},
        {0, 1, "226 Done\r\n", ""},
    };
    for (const display_case& k : cases) {
        SCOPED_TRACE(k.reply);
        cfg.verbose = k.verbose;
        cfg.tag_with_host = k.tag;
        serve(k.reply);
        int c;
        EXPECT_EQ(read_shown(c), k.shown) << "verbose " << k.verbose << " tag " << k.tag;
    }
}

TEST_F(ReplyTest, PassiveAddressIsCapturedFromThe227Reply)
{
    const char* cases[][2] = {
        {"227 Entering Passive Mode (10,0,0,1,4,1)\r\n", "10,0,0,1,4,1"},
        {"227 Entering Passive Mode =127,0,0,1,200,10\r\n", "127,0,0,1,200,10"},
    };
    for (auto& k : cases) {
        serve(k[0]);
        int c;
        read_shown(c);
        EXPECT_EQ(c, 2);
        EXPECT_EQ(s.passive_address_text, k[1]);
    }
    // Another reply leaves the captured text alone.
    serve("200 PORT ok (1,2,3)\r\n");
    int c;
    read_shown(c);
    EXPECT_EQ(s.passive_address_text, "127,0,0,1,200,10");
}

TEST_F(ReplyTest, SearchKeyYieldsTheValueUpToBlankOrCr)
{
    serve("235 ADAT=c2VjcmV0 more\r\n");
    int c;
    read_shown(c, false, "ADAT=");
    EXPECT_EQ(c, 2);
    ASSERT_TRUE(last.found);
    EXPECT_EQ(last.value, "c2VjcmV0");

    serve("200 PBSZ=4096\r\n");
    read_shown(c, false, "PBSZ=");
    ASSERT_TRUE(last.found);
    EXPECT_EQ(last.value, "4096");

    serve("200 nothing here\r\n");
    read_shown(c, false, "PBSZ=");
    EXPECT_FALSE(last.found);
}

TEST_F(ReplyTest, PreliminaryReplyLeavesReplyPendingSet)
{
    s.reply_pending = 1;
    serve("150 Opening\r\n226 Done\r\n");
    int c;
    read_shown(c);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(s.reply_pending, 1);
    read_shown(c);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.reply_pending, 0);
}

TEST_F(ReplyTest, Reply421IsShownAndClosesTheConnection)
{
    serve("421 Timeout.\r\n");
    int c;
    std::string shown = read_shown(c);
    EXPECT_EQ(c, 4);
    EXPECT_EQ(s.reply_code, 421);
    EXPECT_EQ(shown, "421 Timeout.\n");
    EXPECT_EQ(s.is_connected, 0);
    EXPECT_EQ(s.control_socket, -1);
}

TEST_F(ReplyTest, UnexpectedEndOfFileLosesTheConnection)
{
    serve("200 par");
    close(server);
    server = -1;
    int c;
    std::string shown = read_shown(c);
    EXPECT_EQ(c, 4);
    EXPECT_EQ(s.reply_code, 421);
    EXPECT_EQ(shown, "200 par421 Service not available, remote server has closed connection\n");
    EXPECT_EQ(s.is_connected, 0);
    EXPECT_EQ(s.control_socket, -1);
}

TEST_F(ReplyTest, EndOfFileAfterQuitIsTheNormalEnd)
{
    close(server);
    server = -1;
    int fd = s.control_socket;
    int c;
    std::string shown = read_shown(c, true);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(s.reply_code, 221);
    EXPECT_EQ(shown, "");
    EXPECT_EQ(s.control_socket, fd);  // nothing is closed here
    EXPECT_EQ(s.is_connected, 1);
}

TEST_F(ReplyTest, QuietEndOfFileWithVerboseOff)
{
    cfg.verbose = 0;
    close(server);
    server = -1;
    int c;
    EXPECT_EQ(read_shown(c), "");
    EXPECT_EQ(c, 4);
    EXPECT_EQ(s.reply_code, 421);
}

TEST_F(ReplyTest, LongLinesAreCutInTheCopiesButShownWhole)
{
    std::string text(20000, 'x');
    serve("200 " + text + "\r\n");
    int c;
    std::string shown = read_shown(c);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.reply_text.size(), reply_text_limit);
    EXPECT_EQ(shown, "200 " + text + "\n");
}

TEST_F(ReplyTest, UnauthenticatedLineIsShownAndSkippedUnderSecurity)
{
    s.security = security::make("GSSAPI");
    s.control_level = level_safe;   // as after AUTH: replies must come protected
    // A protected line that carries only its code is taken as it is: class 6, and it ends
    // like a plain line (its line end shows at verbose 1).
    serve("200 plain\r\n631\r\n");
    int c;
    std::string shown = read_shown(c);
    EXPECT_EQ(shown, "Unauthenticated reply received from server:\n200 plain\n\n");
    EXPECT_EQ(c, 6);
    EXPECT_EQ(s.reply_code, 631);
}

TEST_F(ReplyTest, UnknownProtectedCodeIsReportedAndFails)
{
    s.security = security::make("GSSAPI");
    s.control_level = level_safe;   // as after AUTH: replies must come protected
    serve("634 \r\n");
    int c;
    std::string shown = read_shown(c);
    EXPECT_EQ(shown, "Unknown reply: 634 \n\n");   // then the empty line's end
    EXPECT_EQ(c, 5);
}

TEST_F(ReplyTest, WithoutSecurityA6xxLineIsAnOrdinaryReply)
{
    serve("631 plain\r\n");
    int c;
    EXPECT_EQ(read_shown(c), "631 plain\n");
    EXPECT_EQ(c, 6);
}

TEST_F(ReplyTest, WithoutSecurityOther6xxCodesAreReportedAndFail)
{
    // The report comes at the end of the line, before the shown line's own line end.
    const struct {
        int verbose;
        const char* shown;
    } cases[] = {
        {1, "600 oddUnknown reply: 600 \n\n"},
        {0, "Unknown reply: 600 \n"},
    };
    for (const auto& k : cases) {
        cfg.verbose = k.verbose;
        serve("600 odd\r\n");
        int c;
        EXPECT_EQ(read_shown(c), k.shown) << "verbose " << k.verbose;
        EXPECT_EQ(c, 5);
        EXPECT_EQ(s.reply_code, 600);
    }
}

TEST_F(ReplyTest, ControlPrintfSendsExactlyTheFormattedBytes)
{
    EXPECT_TRUE(control_printf(s, "%s %d\r\n", "REST", 100));
    EXPECT_EQ(answers(), "REST 100\r\n");
    session unconnected(cfg);   // no control socket
    EXPECT_FALSE(control_printf(unconnected, "x"));
}

}  // namespace

// The value found in one reply, used as the search key of the next read while that reply is
// longer and its capture grows, is safe to search with: a reply's value is its own copy.
TEST_F(ReplyTest, SearchKeyLeftFromAnEarlierReplyIsSafeToReuse)
{
    const std::string value(40, 'a');
    serve("535 ADAT=" + value + "\r\n");
    int c;
    read_shown(c, false, "ADAT=");
    ASSERT_TRUE(last.found);
    EXPECT_EQ(last.value, value);

    serve("334 " + std::string(5000, 'x') + "\r\n");
    const reply earlier = last;
    read_shown(c, false, earlier.value.c_str());
    EXPECT_EQ(c, 3);
    EXPECT_FALSE(last.found);
}

// A line cut short (an interrupt in the middle of it) leaves its rest taken from the socket;
// a new connection that gets the same descriptor number must not read that rest.
TEST_F(ReplyTest, NewSocketWithAClosedOnesNumberReadsOnlyItsOwnBytes)
{
    serve("220 half a line");
    EXPECT_EQ(socket_getc(s), '2');
    const int old_fd = s.control_socket;
    close(old_fd);
    close(server);
    ASSERT_TRUE(open_socket_pair(s.control_socket, server));
    ASSERT_EQ(s.control_socket, old_fd);   // the lowest free number comes back
    forget_reply_input(s, s.control_socket);
    serve("331 x\r\n");
    EXPECT_EQ(socket_getc(s), '3');
}

// A reply whose final line does not open with three digits answers nothing: it is a
// protocol error (class 5), whatever its first character would make of the class.
TEST_F(ReplyTest, ReplyWithoutAThreeDigitCodeIsAProtocolError)
{
    const char* cases[] = {"\r\n", " 200 Fine\r\n", "20 Short\r\n", "2x0 Letter\r\n",
                           "hello\r\n", "\x01\x02\r\n", "2\r\n"};
    for (const char* bytes : cases) {
        serve(bytes);
        int c = 0;
        testing::internal::CaptureStderr();
        read_shown(c);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c, 5) << bytes;
        EXPECT_EQ(s.reply_code, 0) << bytes;
        EXPECT_NE(err.find("no three-digit code"), std::string::npos) << bytes;
        EXPECT_EQ(s.reply_pending, 0) << bytes;
    }
    // Well-formed replies right after are read as usual.
    serve("200\r\n220 Ready\r\n");
    int c = 0;
    read_shown(c);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.reply_code, 200);
    read_shown(c);
    EXPECT_EQ(s.reply_code, 220);
}
