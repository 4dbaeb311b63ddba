// The remote names for Tab completion: one name listing per directory (the working directory,
// or the directory part of a path being typed), fetched on the first Tab there and kept until
// a command changes the working directory or what is in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace remote_names {

// Which connection a listing was taken on: the names of one are not offered on another (the
// other of two open connections, or a new one opened in its place).
struct connection_id {
    int slot = -1;             // which of the open connections
    int control_socket = -1;
    std::string host;
};
bool operator==(const connection_id& a, const connection_id& b);

// A listing is for a person to choose from: it is stopped after byte_limit bytes, and at most
// name_limit of its names are kept.
constexpr int64_t byte_limit = 4LL << 20;
constexpr std::size_t name_limit = 10000;

// What a listing came to: nothing, all its names, or the first names of one too long.
enum class listing { failed, whole, cut_short };

// The names of a name listing read from `list`, one a line (LF or CR LF; empty lines are
// skipped), into `names`, at most name_limit of them. `complete`: the listing arrived whole;
// else its last line, without a line end, is part of a name and is left out. cut_short when
// names were left, or the listing was not complete.
listing read_names(std::FILE* list, bool complete, std::vector<std::string>& names);

// Where the names come from: given to the command reader by the layer that runs commands,
// which alone can reach the remote side, so that the reader calls nothing above it.
class provider {
public:
    virtual ~provider() = default;
    // The live connection into `id`; false when there is none (nothing to list).
    virtual bool connection(connection_id& id) const = 0;
    // Lists `directory` (empty: the working directory; else a directory part as typed, with
    // its "/") into `names`, within the bounds above; failed when it cannot (a transfer in
    // progress, a refusal).
    virtual listing list(const std::string& directory, std::vector<std::string>& names) = 0;
};

// At most this many directories' listings are kept; the one taken first makes room.
constexpr std::size_t directory_limit = 8;

// Forgets the cached listings: the commands that change the remote directory or its contents
// call this.
void invalidate();

// The cached names of `directory`, listed through `source` when there are none for it on its
// live connection yet; null when no listing can be had (a failure is kept too, until the next
// invalidate).
const std::vector<std::string>* current(provider& source, const std::string& directory = "");

// The argument of the name listing of `directory` (as given to provider::list): the
// directory without the "/" that ends it ("/" stays "/"), empty for the working directory.
std::string listing_argument(const std::string& directory);

// True once after a listing that was cut short was taken, so that the Tab that took it says so.
bool take_cut_short_notice();

}  // namespace remote_names
