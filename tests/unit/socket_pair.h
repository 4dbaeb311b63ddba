// A connected pair of local stream sockets stands in for the peer of a connection: the code
// under test gets one end, the test writes what the peer sends to the other and reads back
// what the code sent.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// Opens a pair into `near` and `far`; false (both left as they were) when the system gives none.
inline bool open_socket_pair(int& near, int& far)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    near = fds[0];
    far = fds[1];
    return true;
}

// A pair for one test's scope: `a` and `b` are closed with it unless closed (and set to -1) before.
struct socket_pair {
    int a = -1, b = -1;
    socket_pair() { EXPECT_TRUE(open_socket_pair(a, b)); }
    ~socket_pair()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;
    void close_a()
    {
        close(a);
        a = -1;
    }
};

// All that `fd` holds now, without waiting for more (up to its end when the other end is closed).
inline std::string drain(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(r));
    return got;
}
