// The remote names that the reader's Tab completion offers, listed on the live connection.
#pragma once

#include <string>
#include <vector>

#include "interpreter/reader.h"

// What the command reader is given by the program (set_command_host at start-up): the
// settings, the connection state of the session commands go to, the clean-up after each
// command, and for Tab one quiet NLST of the working directory of that session, or of a
// directory in it (the primary or the proxy's, told apart by slot, control socket and host).
class program_host final : public command_host {
public:
    const settings& config() const override;
    bool connected() const override;
    void line_refused() override;
    void after_command() override;
    bool connection(remote_names::connection_id& id) const override;
    remote_names::listing list(const std::string& directory, std::vector<std::string>& names) override;
};
