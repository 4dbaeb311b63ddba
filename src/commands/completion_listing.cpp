// The remote name listing behind Tab completion: one NLST of the working directory, or of the
// directory of a path being typed, into a private file, read back and removed, with nothing
// shown and nothing counted as a failure.
// It is bounded (remote_names::byte_limit, name_limit), so that a huge or endless listing
// fills neither the temporary directory nor memory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/completion_listing.h"
#include "commands/program.h"
#include "platform/interrupt.h"
#include "state/scoped.h"
#include "state/state.h"
#include "transfer/transfer.h"

namespace {

remote_names::listing list_remote_names(const std::string& directory, std::vector<std::string>& names)
{
    using remote_names::listing;
    // Never beside another exchange: a transfer, a reply still due, a multiple-file command.
    if (!live().is_connected || live().data_socket >= 0 || live().reply_pending ||
        live().multi_active || live().third_party_active)
        return listing::failed;
    // A directory that no command line can carry is not listed (nor said to be refused).
    if (directory.find_first_of("\r\n") != std::string::npos) return listing::failed;
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string dir = std::string(base) + "/ftp-complete.XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) return listing::failed;
    const std::string path = dir + "/names";

    scoped_value<int> quiet(config().verbose, -1);
    scoped_value<int> no_debug(config().debug, 0);
    scoped_value<int> no_hash(config().hash_marks, 0);
    scoped_value<int> one_file(live().receive_unique, 0);
    scoped_value<int64_t> no_restart(live().restart_offset, 0);
    // A listing too long is aborted at the bound, and what arrived of it is used.
    set_receive_limit(remote_names::byte_limit);
    const std::string argument = remote_names::listing_argument(directory);
    const char* remote = argument.empty() ? nullptr : argument.c_str();
    bool ok = false;
    bool stopped = false;
    try {
        const bool interrupted = interrupts::run_interruptible(
            [&] { receive_file(live(), "NLST", path.c_str(), remote, "w", false); });
        stopped = receive_limit_reached();
        ok = !interrupted && (stopped || live().reply_code / 100 == 2);
    } catch (...) {
        ok = false;
    }
    set_receive_limit(-1);
    listing got = listing::failed;
    if (ok) {
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            got = remote_names::read_names(f, !stopped, names);
            std::fclose(f);
        }
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    return got;
}

}  // namespace

bool program_host::connection(remote_names::connection_id& id) const
{
    if (!live().is_connected) return false;
    id.slot = program().proxy_active;
    id.control_socket = live().control_socket;
    id.host = live().host_name;
    return true;
}

remote_names::listing program_host::list(const std::string& directory, std::vector<std::string>& names)
{
    return list_remote_names(directory, names);
}

const settings& program_host::config() const { return program().config; }

bool program_host::connected() const { return live().is_connected != 0; }

void program_host::line_refused() { live().reply_code = reply_none; }

void program_host::after_command() { drop_lost_sessions(); }
