// send_command over a socketpair whose far end holds the server's replies in advance.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "control/command.h"
#include "control/secure.h"
#include "state/state.h"
#include "socket_pair.h"

namespace {

// Runs client and server in one thread: a test queues the reply with serve(), sends the command,
// then reads what reached the far end with sent(). Nothing answers later, so a reply must be
// queued before the call that waits for it.
class CommandTest : public ::testing::Test {
protected:
    settings cfg;
    session s{cfg};
    int server = -1;

    void SetUp() override
    {
        ASSERT_TRUE(open_socket_pair(s.control_socket, server));
        s.is_connected = 1;
        s.host_name = "srv";
        s.control_level = level_clear;
    }
    void TearDown() override
    {
        // Tests that close an end themselves set it to -1, which keeps a descriptor from being
        // closed twice here.
        if (s.control_socket >= 0) close(s.control_socket);
        if (server >= 0) close(server);
    }
    void serve(const std::string& bytes)
    {
        ASSERT_EQ(write(server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string sent() { return drain(server); }
};

// The last row carries "%d" inside an argument: both the echo and the wire must show it unchanged,
// which fails if the built command is used as a format again.
TEST_F(CommandTest, DebugEchoHidesThePasswordAndNamesTheHostWhenTagged)
{
    struct echo_case {
        int tag;
        int (*send)(session&);
        const char* echo;
        const char* wire;
    } cases[] = {
        {0, [](session& on) { return send_command(on, "PASS %s", "secret"); }, "---> PASS XXXX\n", "PASS secret\r\n"},
        {0, [](session& on) { return send_command(on, "USER %s", "joe"); }, "---> USER joe\n", "USER joe\r\n"},
        {1, [](session& on) { return send_command(on, "USER %s", "joe"); }, "srv ---> USER joe\n", "USER joe\r\n"},
        {0, [](session& on) { return send_command(on, "DELE %s", "100%d.txt"); }, "---> DELE 100%d.txt\n", "DELE 100%d.txt\r\n"},
    };
    cfg.debug = 1;
    for (const echo_case& k : cases) {
        SCOPED_TRACE(k.echo);
        cfg.tag_with_host = k.tag;
        serve("200 ok\r\n");
        testing::internal::CaptureStdout();
        int c = k.send(s);
        // Text still in the stdio buffer would miss the capture, so it is flushed before the
        // capture ends.
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c, 2);
        EXPECT_EQ(out, k.echo);
        EXPECT_EQ(sent(), k.wire);
    }
}

TEST_F(CommandTest, NoControlConnectionIsReportedAfterTheEcho)
{
    close(s.control_socket);
    s.control_socket = -1;
    cfg.debug = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int c = send_command(s, "NOOP");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, 0);
    EXPECT_EQ(s.reply_code, -1);
    EXPECT_EQ(out, "---> NOOP\n");
    // No system call failed: no system error text goes with the message.
    EXPECT_EQ(err, "No control connection for command\n");
}

// Covers CR LF, a lone LF and a lone CR. No reply is queued, because the command must be refused
// before anything is written or waited for.
TEST_F(CommandTest, ALineBreakInsideACommandIsNeverSent)
{
    for (const char* name : {"a\r\nDELE b", "a\nDELE b", "a\rb"}) {
        testing::internal::CaptureStderr();
        int c = send_command(s, "RETR %s", name);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c, 0);
        EXPECT_EQ(s.reply_code, -1);
        EXPECT_NE(err.find("line break"), std::string::npos) << err;
        EXPECT_EQ(sent(), "");
    }
}

TEST_F(CommandTest, QuitAnsweredByACloseIsTheNormalEnd)
{
    cfg.verbose = 1;
    // Closes just the sending direction: the client reads end of file in place of a reply, while
    // the far end can still receive QUIT for the last check.
    shutdown(server, SHUT_WR);
    testing::internal::CaptureStdout();
    int c = send_command(s, "QUIT");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c, 0);
    // No reply arrived, so the 221 is filled in by the client; the return value is still 0.
    EXPECT_EQ(s.reply_code, 221);
    EXPECT_EQ(out, "");
    EXPECT_EQ(sent(), "QUIT\r\n");
}

// The first digit of the reply is the return value: 150 gives 1 and leaves the exchange open, 226
// gives 2 and closes it.
TEST_F(CommandTest, ReplyPendingIsSetWhileAPreliminaryReplyIsOpen)
{
    serve("150 Here it comes\r\n");
    EXPECT_EQ(send_command(s, "RETR f"), 1);
    EXPECT_EQ(s.reply_pending, 1);
    serve("226 Done\r\n");
    EXPECT_EQ(send_command(s, "NOOP"), 2);
    EXPECT_EQ(s.reply_pending, 0);
}

TEST_F(CommandTest, SocketPutcSendsOneByte)
{
    // 0xf2 is above 127, so a result passed through a signed char would come back negative and
    // fail the comparison.
    EXPECT_EQ(socket_putc(0xf2, s.control_socket), 0xf2);
    EXPECT_EQ(sent(), "\xf2");
    EXPECT_EQ(socket_putc('x', -1), -1);
}

}  // namespace

namespace {

// A server that said its last word and went: the command is not taken, and the reply still
// buffered is not taken for its answer; the session counts as lost.
TEST_F(CommandTest, ACommandTheConnectionDidNotTakeLeavesTheSessionLost)
{
    // The reply is already in the client's receive buffer when the far end closes, so it stays
    // readable although the write of NOOP fails. Class 4 below, not 2, shows that the 200 was not
    // used.
    serve("200 last words\r\n");
    close(server);
    server = -1;
    cfg.verbose = -1;
    const reply r = exchange(s, "NOOP");
    EXPECT_TRUE(r.lost);
    EXPECT_EQ(r.reply_class, 4);
    EXPECT_TRUE(s.lost);
    EXPECT_EQ(s.is_connected, 0);
    EXPECT_EQ(s.control_socket, -1);
}

}  // namespace
