// The names of the remote working directory for Tab completion: one name listing, fetched on
// the first Tab and kept until a command changes the directory or what is in it.
#pragma once

#include <string>
#include <vector>

namespace remote_names {

// Lists the remote working directory into `names`; false when it cannot (no connection, a
// transfer in progress, a refusal). Installed at start-up by the layer that runs commands.
using lister = bool (*)(std::vector<std::string>& names);
void install_lister(lister fetch);

// Forgets the cached listing: the commands that change the remote directory or its contents
// call this.
void invalidate();

// The cached names, fetched through the lister when there are none for the live connection
// yet; null when no listing can be had (a failure is kept too, until the next invalidate).
const std::vector<std::string>* current();

}  // namespace remote_names
