#include "interpreter/remote_names.h"

namespace remote_names {
namespace {

// The remote-name module's state, owned by this file: the listing and the connection it was
// taken on, as its provider named it.
struct cache {
    bool filled = false;
    bool ok = false;
    connection_id taken_on;
    std::vector<std::string> names;
} held;

}  // namespace

bool operator==(const connection_id& a, const connection_id& b)
{
    return a.slot == b.slot && a.control_socket == b.control_socket && a.host == b.host;
}

void invalidate()
{
    held.filled = false;
    held.names.clear();
}

const std::vector<std::string>* current(provider& source)
{
    connection_id live;
    if (!source.connection(live)) return nullptr;
    if (!held.filled || !(held.taken_on == live)) {
        held.names.clear();
        held.ok = source.list(held.names);
        // Keyed by the connection as it is after the listing: one lost meanwhile keeps nothing.
        held.filled = source.connection(held.taken_on);
    }
    return held.ok ? &held.names : nullptr;
}

}  // namespace remote_names
