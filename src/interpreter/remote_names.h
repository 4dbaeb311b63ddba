// The names of the remote working directory for Tab completion: one name listing, fetched on
// the first Tab and kept until a command changes the directory or what is in it.
#pragma once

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

// Where the names come from: given to the command reader by the layer that runs commands,
// which alone can reach the remote side, so that the reader calls nothing above it.
class provider {
public:
    virtual ~provider() = default;
    // The live connection into `id`; false when there is none (nothing to list).
    virtual bool connection(connection_id& id) const = 0;
    // Lists the remote working directory into `names`; false when it cannot (a transfer in
    // progress, a refusal).
    virtual bool list(std::vector<std::string>& names) = 0;
};

// Forgets the cached listing: the commands that change the remote directory or its contents
// call this.
void invalidate();

// The cached names, listed through `source` when there are none for its live connection yet;
// null when no listing can be had (a failure is kept too, until the next invalidate).
const std::vector<std::string>* current(provider& source);

}  // namespace remote_names
