#include "interpreter/remote_names.h"

#include <sys/types.h>

#include <cstdlib>

namespace remote_names {
namespace {

// The remote-name module's state, owned by this file: the listing and the connection it was
// taken on, as its provider named it, and whether a listing cut short is still to be told.
struct cache {
    bool filled = false;
    bool ok = false;
    bool untold_cut = false;
    connection_id taken_on;
    std::vector<std::string> names;
} held;

}  // namespace

bool operator==(const connection_id& a, const connection_id& b)
{
    return a.slot == b.slot && a.control_socket == b.control_socket && a.host == b.host;
}

listing read_names(std::FILE* list, bool complete, std::vector<std::string>& names)
{
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    bool more = false;
    while ((n = getline(&line, &cap, list)) > 0) {
        std::string name(line, static_cast<std::size_t>(n));
        const bool ended = name.back() == '\n';
        if (!ended && !complete) break;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (name.empty()) continue;
        if (names.size() == name_limit) {
            more = true;
            break;
        }
        names.push_back(name);
    }
    free(line);
    return more || !complete ? listing::cut_short : listing::whole;
}

void invalidate()
{
    held.filled = false;
    held.untold_cut = false;
    held.names.clear();
}

const std::vector<std::string>* current(provider& source)
{
    connection_id live;
    if (!source.connection(live)) return nullptr;
    if (!held.filled || !(held.taken_on == live)) {
        held.names.clear();
        const listing got = source.list(held.names);
        held.ok = got != listing::failed;
        held.untold_cut = got == listing::cut_short;
        // Keyed by the connection as it is after the listing: one lost meanwhile keeps nothing.
        held.filled = source.connection(held.taken_on);
    }
    return held.ok ? &held.names : nullptr;
}

bool take_cut_short_notice()
{
    const bool untold = held.untold_cut;
    held.untold_cut = false;
    return untold;
}

}  // namespace remote_names
