#include "interpreter/remote_names.h"

#include "state/state.h"

namespace remote_names {
namespace {

// The remote-name module's state, owned by this file: the listing function installed at
// start-up (null: none), and the cache below.
lister installed = nullptr;

// The listing and the connection it was taken on: another connection (proxy, a new open)
// has other names.
struct cache {
    bool filled = false;
    bool ok = false;
    int proxy_active = -1;
    int control_socket = -1;
    std::string host;
    std::vector<std::string> names;
} held;

bool same_connection()
{
    return held.proxy_active == client.proxy_active && held.control_socket == client.conn.control_socket &&
           held.host == client.conn.host_name;
}

}  // namespace

void install_lister(lister fetch) { installed = fetch; }

void invalidate()
{
    held.filled = false;
    held.names.clear();
}

const std::vector<std::string>* current()
{
    if (!client.conn.is_connected || installed == nullptr) return nullptr;
    if (!held.filled || !same_connection()) {
        held.names.clear();
        held.ok = installed(held.names);
        held.filled = true;
        held.proxy_active = client.proxy_active;
        held.control_socket = client.conn.control_socket;
        held.host = client.conn.host_name;
    }
    return held.ok ? &held.names : nullptr;
}

}  // namespace remote_names
