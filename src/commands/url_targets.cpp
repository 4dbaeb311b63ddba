#include "commands/url_targets.h"

#include <arpa/inet.h>

#include <string>

#include "commands/handlers.h"
#include "commands/program.h"
#include "control/command.h"
#include "control/login.h"
#include "state/scoped.h"
#include "state/state.h"

namespace {

// Whether `path` is a directory of the server: a CWD there that is answered 2xx (and then
// the session is in it). Quiet, as a guess should be.
bool changes_into(const std::string& path)
{
    scoped_value<int> quiet(config().verbose);
    if (config().debug == 0) config().verbose = -1;
    return send_command(live(), "CWD %s", path.c_str()) == 2;
}

// The local name of a fetched file: its last part, never a pipe or standard output, and
// never a wildcard pattern to expand (globbing is off for the get).
std::string local_name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name[0] == '|' || name[0] == '-') name = "./" + name;
    return name;
}

bool fetch(const std::string& path, const char* output)
{
    const std::string local = output != nullptr ? output : local_name_of(path);
    const char* words[] = {"get", path.c_str(), local.c_str(), nullptr};
    scoped_value<int> literal(config().glob_local, 0);
    return cmd_get(3, words);
}

}  // namespace

target_end run_host_target(const host_target& t, const char* output, bool& ok)
{
    login_given given;
    given.user = t.user;
    given.has_password = t.has_password;
    given.password = t.password;
    const uint16_t port = t.port != 0 ? htons(t.port) : config().ftp_port;
    const bool wants_file = t.names_file();
    ok = open_server(t.host, port, t.tls, t.has_user ? &given : nullptr);
    if (!live().is_connected) return wants_file ? target_end::fetched : target_end::at_prompt;
    if (!t.has_path || t.path.empty()) return target_end::at_prompt;
    if (!wants_file) {
        // "a/b/" is the directory a/b; "//" (a path of "/") is the root.
        std::string directory = t.path.substr(0, t.path.size() - 1);
        if (directory.empty()) directory = "/";
        const char* words[] = {"cd", directory.c_str(), nullptr};
        ok = cmd_cd(2, words) && ok;
        return target_end::at_prompt;
    }
    // A login that failed fetches nothing.
    if (ok && changes_into(t.path)) return target_end::at_prompt;
    if (ok) ok = fetch(t.path, output);
    ok = cmd_close(0, nullptr) && ok;
    return target_end::fetched;
}
