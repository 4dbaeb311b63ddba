// The remote names that the reader's Tab completion offers, listed on the live connection.
#pragma once

#include <string>
#include <vector>

#include "interpreter/remote_names.h"

// One quiet NLST of the working directory of the live connection (the primary or the
// proxy's, told apart by slot, control socket and host). The command loop passes one to
// read_commands.
class remote_listing final : public remote_names::provider {
public:
    bool connection(remote_names::connection_id& id) const override;
    bool list(std::vector<std::string>& names) override;
};
