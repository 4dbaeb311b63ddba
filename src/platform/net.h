// Socket operations whose waits are interruptible (see wait.h) and, in a batch run, limited
// in time (platform::set_peer_wait_limit).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace net {

// Receives up to n bytes after waiting for data. Returns the count, 0 at end of file, -1 on error.
// `what` names the wait in a time-out message ("a reply", "data").
ssize_t recv_some(int fd, void* buf, std::size_t n, int flags = 0, const char* what = "data");

// Sends all n bytes (flags as for send, e.g. MSG_OOB). Returns n, or the count sent before an
// error (errno set) when fewer.
ssize_t send_all(int fd, const void* buf, std::size_t n, int flags = 0);

// Connects `fd` to the `length` bytes of `addr` (either family), waiting interruptibly.
// Returns 0, or -1 with errno set.
int connect_to(int fd, const sockaddr* addr, socklen_t length, const char* what = "the connection");

// Accepts one connection on `listen_fd`, waiting interruptibly; fills `peer`. Returns the new
// socket or -1 with errno set.
int accept_from(int listen_fd, sockaddr_storage* peer);

// Numeric text of the host part of an IPv4 or IPv6 address (dotted quad for IPv4).
const char* numeric_host(const sockaddr* addr);

}  // namespace net
