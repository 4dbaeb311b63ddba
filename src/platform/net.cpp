/*
 * Retries socket calls around waits that an interrupt or a peer time limit can end by throwing.
 * recv_some and accept_from wait in platform::wait_peer before each call, send_all waits only
 * after the socket refuses data, and connect_to makes the socket non-blocking for the length of
 * the attempt. None of them closes its descriptor, so the caller still owns it when a wait throws.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/interrupt.h"
#include "platform/wait.h"

namespace net {

ssize_t recv_some(int fd, void* buf, std::size_t n, int flags, const char* what)
{
    for (;;) {
        platform::wait_peer(fd, POLLIN, what);
        ssize_t r = recv(fd, buf, n, flags);
        // Readiness is only a hint: the data may be gone by now, so these two errors go back to
        // the wait.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return r;
    }
}

ssize_t send_all(int fd, const void* buf, std::size_t n, int flags)
{
    const char* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        interrupts::check();
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that
        // would end the process.
        ssize_t r = send(fd, p + done, n - done, flags | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                platform::wait_peer(fd, POLLOUT, "the server to take data");
                continue;
            }
            // A partial count hides the error from a test for -1, so callers must compare the
            // result with n.
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

int connect_to(int fd, const sockaddr* addr, socklen_t length, const char* what)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd, addr, length);
    if (r < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        try {
            platform::wait_peer(fd, POLLOUT, what);
        } catch (...) {
            // The wait may throw, and the caller's blocking mode has to come back on that path
            // too.
            fcntl(fd, F_SETFL, fl);
            throw;
        }
        // Writability says only that the attempt has ended; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err ? -1 : 0;
        errno = err;
    }
    // The fcntl below may overwrite the errno that the caller will read.
    int saved = errno;
    fcntl(fd, F_SETFL, fl);
    errno = saved;
    return r;
}

int accept_from(int listen_fd, sockaddr_storage* peer)
{
    for (;;) {
        platform::wait_peer(listen_fd, POLLIN, "the data connection from the server");
        socklen_t len = sizeof *peer;
        int s = accept(listen_fd, reinterpret_cast<sockaddr*>(peer), &len);
        if (s < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return s;
    }
}

const char* numeric_host(const sockaddr* addr)
{
    // Owned by numeric_host: the text it returns stays valid until its next call.
    static char text[INET6_ADDRSTRLEN];
    const void* host = addr->sa_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    // A family other than the two is refused by inet_ntop and yields an empty string.
    if (inet_ntop(addr->sa_family, host, text, sizeof text) == nullptr) text[0] = '\0';
    return text;
}

}  // namespace net
