// A mechanism that protects the socket itself (as TLS does), with one of the test's own that
// flips every byte: control lines and replies, and the data stream at private, must go
// through its read and write only (no RFC 2228 tokens, no block framing), each data
// connection started once and a sent stream ended by it, and a failed read fail the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "control/abort.h"
#include "control/reply.h"
#include "control/secure.h"
#include "platform/net.h"
#include "security/mechanism.h"
#include "security/stream.h"
#include "state/state.h"
#include "socket_pair.h"

namespace {

// Inverts all eight bits of each byte, so applying it twice gives the text back: 'N' (0x4e)
// becomes 0xb1 and 0xb1 becomes 'N'. One helper therefore serves both for the bytes expected on
// the wire and for the bytes a test sends in as the peer.
std::string flipped(std::string s)
{
    for (char& c : s) c = static_cast<char>(~c);
    return s;
}

// Works at the level of the socket: bytes change only in read and write, which pass them on
// through the net functions. The token and block methods all return false with a text, so a caller
// that takes one of those paths gets a failure instead of data that happens to look right. The
// counters and flags are public so that a test can steer the object and see which calls reached
// it.
class flipping_mechanism final : public security::mechanism {
public:
    const char* name() const override { return "FLIP"; }
    bool supports_level(int level) const override { return level == level_clear || level == level_private; }
    bool protects_socket() const override { return true; }
    bool authenticate(security::control_channel&) override { return true; }
    bool protect_command(int, const char*, std::size_t, std::vector<unsigned char>&, std::string& e) override
    {
        e = "no tokens\n";
        return false;
    }
    bool unprotect_reply(const unsigned char*, std::size_t, std::size_t, std::string&, std::string& e) override
    {
        e = "no tokens\n";
        return false;
    }
    bool block_limit(int, uint32_t, uint32_t&, std::string& e) override
    {
        e = "no blocks\n";
        return false;
    }
    bool protect_block(int, const unsigned char*, std::size_t, security::block_area&, std::size_t&,
                       std::string& e) override
    {
        e = "no blocks\n";
        return false;
    }
    bool unprotect_block(int, unsigned char*, std::size_t, std::size_t, std::size_t&, std::size_t&,
                         std::string& e) override
    {
        e = "no blocks\n";
        return false;
    }
    ssize_t read(int fd, void* data, std::size_t length) override
    {
        // Counted before the failure check, so a read that fails is counted too; the failed-read
        // test depends on this.
        reads++;
        if (fail_reads) return -1;
        ssize_t r = net::recv_some(fd, data, length);
        // The length is signed, so a result of 0 or -1 skips the loop and goes to the caller
        // unchanged.
        for (ssize_t i = 0; i < r; i++) static_cast<char*>(data)[i] = static_cast<char>(~static_cast<char*>(data)[i]);
        return r;
    }
    ssize_t write(int fd, const void* data, std::size_t length) override
    {
        // The caller's buffer is const, so a flipped copy is sent. It has the same length as the
        // input, which lets the result of send_all stand for the caller's own byte count.
        std::string s = flipped(std::string(static_cast<const char*>(data), length));
        return net::send_all(fd, s.data(), s.size());
    }
    bool input_pending(int) const override { return pending; }
    bool start_data(int fd, std::string&) override
    {
        // Counts the starts and keeps the latest descriptor, which shows both how often a data
        // connection was started and on which socket.
        started++;
        started_fd = fd;
        return true;
    }
    bool finish_data(int, std::string&) override
    {
        finished++;
        return true;
    }
    std::string stream_error() const override { return "ftp: the flip stream broke\n"; }
    void end() override {}

    int reads = 0, started = 0, started_fd = -1, finished = 0;
    bool fail_reads = false, pending = false;
};

class SocketMechanism : public testing::Test {
protected:
    settings cfg;
    session s{cfg};
    int control_peer = -1, data = -1, data_peer = -1;
    // Shared with client.conn.security, so the tests read the counters of the very object the
    // client calls.
    std::shared_ptr<flipping_mechanism> m = std::make_shared<flipping_mechanism>();

    void SetUp() override
    {
        ASSERT_TRUE(open_socket_pair(s.control_socket, control_peer));
        ASSERT_TRUE(open_socket_pair(data, data_peer));
        s.is_connected = 1;
        s.security = m;
        s.control_level = level_private;
        s.data_level = level_private;
        protected_stream_reset(s);
    }
    void TearDown() override
    {
        for (int fd : {s.control_socket, control_peer, data, data_peer})
            if (fd >= 0) close(fd);
    }
};

TEST_F(SocketMechanism, CommandsAndRepliesGoThroughItsStreamAsPlainLines)
{
    EXPECT_EQ(line_protection(s), nullptr);  // no MIC or ENC under such a mechanism
    ASSERT_EQ(secure_command(s, "NOOP"), line_sent::sent);
    EXPECT_EQ(drain(control_peer), flipped("NOOP\r\n"));
    const std::string reply = flipped("200-first\r\n200 done\r\n");
    ASSERT_EQ(send(control_peer, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(read_reply(s).reply_class, 2);
    EXPECT_EQ(s.reply_code, 200);
    EXPECT_GT(m->reads, 0);
}

TEST_F(SocketMechanism, WaitsSeeInputTheMechanismHolds)
{
    int fd = s.control_socket;
    bool ready = false;
    EXPECT_EQ(wait_readable(s, &fd, 1, &ready, 0), 0);
    m->pending = true;
    EXPECT_EQ(wait_readable(s, &fd, 1, &ready, 0), 1);
    EXPECT_TRUE(ready);
}

TEST_F(SocketMechanism, PrivateDataIsItsStreamWithoutBlocksStartedAndEndedOnce)
{
    std::string text(40000, 'x');
    for (std::size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>(i * 7);
    ASSERT_EQ(protected_write(data, text.data(), 30000), 30000);
    for (std::size_t i = 30000; i < text.size(); i++) ASSERT_GE(protected_putc(text[i], data), 0);
    ASSERT_EQ(protected_flush(data), 0);
    EXPECT_EQ(drain(data_peer), flipped(text));
    EXPECT_EQ(m->started, 1);
    EXPECT_EQ(m->started_fd, data);
    EXPECT_EQ(m->finished, 1);

    // The next transfer on the same socket number is a new connection: started again.
    protected_stream_reset(s);
    const std::string incoming = flipped("incoming bytes");
    ASSERT_EQ(send(data_peer, incoming.data(), incoming.size(), 0), static_cast<ssize_t>(incoming.size()));
    shutdown(data_peer, SHUT_WR);
    char buf[64];
    ASSERT_EQ(protected_read(data, buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf, 14), "incoming bytes");
    EXPECT_EQ(protected_read(data, buf, sizeof buf), 0);
    EXPECT_EQ(m->started, 2);
}

TEST_F(SocketMechanism, AFailedReadFailsTheStreamWithTheMechanismsText)
{
    m->fail_reads = true;
    char buf[16];
    testing::internal::CaptureStderr();
    EXPECT_EQ(protected_read(data, buf, sizeof buf), -2);
    // The stream stays failed: this call returns -2 without asking the mechanism again, so the
    // message appears once and the read count stays at 1.
    EXPECT_EQ(protected_getc(data), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ftp: the flip stream broke\n");
    EXPECT_EQ(m->reads, 1);
}

TEST_F(SocketMechanism, ClearDataBypassesIt)
{
    s.data_level = level_clear;
    ASSERT_EQ(protected_write(data, "plain", 5), 5);
    ASSERT_EQ(protected_flush(data), 0);
    EXPECT_EQ(drain(data_peer), "plain");
    EXPECT_EQ(m->started, 0);
    EXPECT_EQ(m->finished, 0);
}

}  // namespace
