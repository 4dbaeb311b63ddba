// The data stream operations at the level clear, over a socketpair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "interpreter/state.h"
#include "security/stream.h"

namespace {

struct socket_pair {
    int a = -1, b = -1;
    socket_pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~socket_pair()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void close_a()
    {
        close(a);
        a = -1;
    }
};

std::string drain(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(r));
    return got;
}

}  // namespace

TEST(ClearStream, PutcIsBufferedUntilFlushAndKeepsOrderWithWrite)
{
    client.conn.data_level = level_clear;
    protected_stream_reset();
    socket_pair s;
    EXPECT_EQ(protected_putc('a', s.a), 'a');
    EXPECT_EQ(protected_putc(0xff, s.a), 0xff);
    EXPECT_EQ(protected_write(s.a, "bcd", 3), 3);
    EXPECT_EQ(protected_putc('e', s.a), 'e');
    EXPECT_EQ(protected_flush(s.a), 0);
    s.close_a();
    EXPECT_EQ(drain(s.b), std::string("a\xff" "bcde"));
}

TEST(ClearStream, GetcAndReadShareWhatWasReceived)
{
    client.conn.data_level = level_clear;
    protected_stream_reset();
    socket_pair s;
    ASSERT_EQ(write(s.b, "hello world", 11), 11);
    close(s.b);
    s.b = -1;
    EXPECT_EQ(protected_getc(s.a), 'h');
    char buf[64];
    int n = protected_read(s.a, buf, sizeof buf);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), "ello world");
    EXPECT_EQ(protected_read(s.a, buf, sizeof buf), 0);
    EXPECT_EQ(protected_getc(s.a), -1);
}

TEST(ClearStream, ResetDropsStaleBytesOfAnAbandonedTransfer)
{
    client.conn.data_level = level_clear;
    protected_stream_reset();
    {
        socket_pair s;
        ASSERT_EQ(write(s.b, "stale", 5), 5);
        EXPECT_EQ(protected_getc(s.a), 's');
        EXPECT_EQ(protected_putc('x', s.a), 'x');
    }
    protected_stream_reset();
    socket_pair s;
    ASSERT_EQ(write(s.b, "new", 3), 3);
    close(s.b);
    s.b = -1;
    EXPECT_EQ(protected_getc(s.a), 'n');
    EXPECT_EQ(protected_flush(s.a), 0);   // the stale 'x' is not sent
}

TEST(ClearStream, FlushReportsAFailedSend)
{
    client.conn.data_level = level_clear;
    protected_stream_reset();
    socket_pair s;
    close(s.b);
    s.b = -1;
    EXPECT_EQ(protected_putc('x', s.a), 'x');
    EXPECT_EQ(protected_flush(s.a), -1);
    protected_stream_reset();
}
