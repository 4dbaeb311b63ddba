// Socket operations over IPv4 whose waits are interruptible (see wait.h).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

namespace net {

// Receives up to n bytes after waiting for data. Returns the count, 0 at end of file, -1 on error.
ssize_t recv_some(int fd, void* buf, std::size_t n, int flags = 0);

// Sends all n bytes (flags as for send, e.g. MSG_OOB). Returns n, or the count sent before an
// error (errno set) when fewer.
ssize_t send_all(int fd, const void* buf, std::size_t n, int flags = 0);

// Connects `fd` to `addr`, waiting interruptibly. Returns 0, or -1 with errno set.
int connect_to(int fd, const sockaddr_in& addr);

// Accepts one connection on `listen_fd`, waiting interruptibly; fills `peer`. Returns the new
// socket or -1 with errno set.
int accept_from(int listen_fd, sockaddr_in* peer);

// Dotted text of an address.
const char* dotted(const in_addr& a);

}  // namespace net
