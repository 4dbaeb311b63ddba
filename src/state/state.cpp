/*
 * Clips text to fit a field and compares socket addresses by host.
 */
#include "state/state.h"

#include <cstring>

void assign_limited(std::string& field, const std::string& text, std::size_t limit)
{
    field.assign(text, 0, std::min(text.size(), limit));
}

bool socket_address::same_host(const socket_address& other) const
{
    // A family other than these two, such as an unset address's zero, matches nothing, even
    // itself.
    if (family() != other.family() || (family() != AF_INET && family() != AF_INET6)) return false;
    return std::memcmp(host_bytes(), other.host_bytes(), host_length()) == 0;
}
