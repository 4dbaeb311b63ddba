#include "interpreter/remote_names.h"

#include <sys/types.h>

#include <cstdlib>
#include <utility>

namespace remote_names {
namespace {

// The remote-name module's state, owned by this file: the listings by directory, oldest
// first, the connection they were taken on, as its provider named it, and whether a listing
// cut short is still to be told.
struct directory_listing {
    std::string directory;
    bool ok = false;
    std::vector<std::string> names;
};
struct cache {
    bool untold_cut = false;
    connection_id taken_on;
    std::vector<directory_listing> listings;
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
    held.untold_cut = false;
    held.listings.clear();
}

const std::vector<std::string>* current(provider& source, const std::string& directory)
{
    connection_id live;
    if (!source.connection(live)) return nullptr;
    if (!(held.taken_on == live)) held.listings.clear();
    for (const directory_listing& l : held.listings)
        if (l.directory == directory) return l.ok ? &l.names : nullptr;

    directory_listing taken;
    taken.directory = directory;
    const listing got = source.list(directory, taken.names);
    taken.ok = got != listing::failed;
    held.untold_cut = got == listing::cut_short;
    // Keyed by the connection as it is after the listing: one lost meanwhile keeps nothing
    // for the next (no live connection is the empty one), and one that differs from the
    // connection of the listings kept replaces them.
    connection_id after;
    if (!source.connection(after)) after = connection_id{};
    if (!(after == live)) held.listings.clear();
    held.taken_on = after;
    if (held.listings.size() >= directory_limit) held.listings.erase(held.listings.begin());
    held.listings.push_back(std::move(taken));
    const directory_listing& kept = held.listings.back();
    return kept.ok ? &kept.names : nullptr;
}

std::string listing_argument(const std::string& directory)
{
    std::string arg = directory;
    while (arg.size() > 1 && arg.back() == '/') arg.pop_back();
    return arg;
}

bool take_cut_short_notice()
{
    const bool untold = held.untold_cut;
    held.untold_cut = false;
    return untold;
}

}  // namespace remote_names
