// The remote name listing behind Tab completion: one NLST of the working directory into a
// private file, read back and removed, with nothing shown and nothing counted as a failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/completion_listing.h"
#include "platform/exit_status.h"
#include "platform/interrupt.h"
#include "state/scoped.h"
#include "state/state.h"
#include "transfer/transfer.h"

namespace {

bool list_remote_names(std::vector<std::string>& names)
{
    // Never beside another exchange: a transfer, a reply still due, a multiple-file command.
    if (!client.conn.is_connected || client.data_socket >= 0 || client.conn.reply_pending ||
        client.multi_active || client.third_party_active)
        return false;
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string dir = std::string(base) + "/ftp-complete.XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) return false;
    const std::string path = dir + "/names";

    exit_status::uncounted own_listing;
    scoped_value<int> quiet(client.verbose, -1);
    scoped_value<int> no_debug(client.debug, 0);
    scoped_value<int> no_hash(client.hash_marks, 0);
    scoped_value<int> one_file(client.conn.receive_unique, 0);
    scoped_value<int64_t> no_restart(client.restart_offset, 0);
    bool ok = false;
    try {
        const bool interrupted = interrupts::run_interruptible(
            [&] { receive_file("NLST", path.c_str(), nullptr, "w", false); });
        ok = !interrupted && client.reply_code / 100 == 2;
    } catch (...) {
        ok = false;
    }
    if (ok) {
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            char* line = nullptr;
            std::size_t cap = 0;
            ssize_t n;
            while ((n = getline(&line, &cap, f)) > 0) {
                std::string name(line, static_cast<std::size_t>(n));
                while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
                if (!name.empty()) names.push_back(name);
            }
            free(line);
            std::fclose(f);
        } else {
            ok = false;
        }
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    return ok;
}

}  // namespace

bool remote_listing::connection(remote_names::connection_id& id) const
{
    if (!client.conn.is_connected) return false;
    id.slot = client.proxy_active;
    id.control_socket = client.conn.control_socket;
    id.host = client.conn.host_name;
    return true;
}

bool remote_listing::list(std::vector<std::string>& names) { return list_remote_names(names); }
