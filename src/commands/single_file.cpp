// The commands that move one file: get, recv, reget, newer; put, send, append; restart.
// They work out the names, the verb and the restart point; send_file and receive_file move
// the data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/handlers.h"
#include "commands/program.h"
#include "commands/local_names.h"
#include "commands/mdtm.h"
#include "control/command.h"
#include "interpreter/reader.h"
#include "state/scoped.h"
#include "state/state.h"
#include "local/glob.h"
#include "platform/system.h"
#include "transfer/transfer.h"
#include "platform/terminal_text.h"

namespace {

constexpr std::size_t case_copy_limit = 259;

enum class get_test { none, restart_from_local_size, newer };

bool has_lowercase(const std::string& s)
{
    for (char c : s)
        if (c >= 'a' && c <= 'z') return true;
    return false;
}

// Adds the number of line feeds in the file to `count`; false (errno set) when unreadable.
bool add_line_ends(const std::string& name, int64_t& count)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        for (const char* p = block; (p = static_cast<const char*>(memchr(p, '\n', static_cast<std::size_t>(block + n - p)))); p++)
            count++;
    }
    close(fd);
    return true;
}

// The names of a get, after the prompts and the mappings.
struct get_names {
    std::string remote;
    std::string local;
};

// True when the local file exists and its modification time (in UTC) is later than the one
// the server reports with MDTM; `stop` is set when the server gave no usable time, and
// `failed` too when it refused (class 4 or 5).
bool local_is_newer(const get_names& names, bool& stop, bool& failed)
{
    stop = false;
    failed = false;
    struct stat st;
    if (stat(names.local.c_str(), &st) < 0) return false;
    int result;
    {
        scoped_value<int> quiet(config().verbose);
        if (config().debug == 0) config().verbose = -1;
        result = send_command(live(), "MDTM %s", names.remote.c_str());
    }
    int remote_time[6];
    if (result != 2 || !read_mdtm_time(live().reply_text, remote_time)) {
        // A refusal, or a reply without a real time: nothing to compare, nothing fetched.
        if (result == 2) print_unreadable_mdtm(names.remote.c_str());
        else printf("%s\n", terminal::shown(stdout, live().reply_text).c_str());
        stop = true;
        failed = result >= 4;
        return false;
    }
    struct tm t;
    gmtime_r(&st.st_mtime, &t);
    const int local_time[6] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    for (int i = 0; i < 6; i++)
        if (local_time[i] != remote_time[i]) return local_time[i] > remote_time[i];
    return false;
}

// The remote and local names from the words, asking for the missing ones. `derived` tells
// that the local name was taken from the remote one. False after the usage message.
bool take_get_names(int argc, const char** argv, get_names& names, bool& derived)
{
    derived = false;
    if (argc == 2) {
        names.remote = names.local = argv[1];
        derived = true;
        return true;
    }
    if ((argc < 2 && !prompt_for_arguments(argc, argv, "remote-file")) ||
        (argc < 3 && !prompt_for_arguments(argc, argv, "local-file"))) {
        printf("usage: %s remote-file [ local-file ]\n", argv[0]);
        return false;   // a usage error fails the command
    }
    names.remote = argv[1];
    names.local = argv[2];
    return true;
}

// Applies case mapping, ntrans and nmap to a local name derived from the remote one; sets
// `changed` when one of them altered it. False after reporting a name too long to lower.
bool map_derived_local_name(get_names& names, bool& changed)
{
    if (live().map_case && !has_lowercase(names.remote)) {
        // The lower-case copy is held to the length of a local name field: a longer name is
        // refused rather than cut into another file's name.
        if (names.local.size() > case_copy_limit) {
            errno = ENAMETOOLONG;
            report_local_error(names.local.c_str());
            return false;
        }
        // The test is on the remote name; the local name (which an expansion may have
        // replaced) is lowered whatever it holds.
        for (char& c : names.local)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        changed = true;
    }
    if (live().ntrans_on) {
        names.local = translate_name(names.local);
        changed = true;
    }
    if (live().nmap_on) {
        bool replaced = false;
        names.local = map_local_name(names.local, &replaced);
        changed = changed || replaced;
    }
    return true;
}

// reget: the restart point is the size of the local file, counted as on the wire. False
// after reporting an unreadable local file.
bool restart_from_local_size(const get_names& names)
{
    struct stat st;
    if (stat(names.local.c_str(), &st) < 0) {
        report_local_error(names.local.c_str());
        return false;
    }
    live().restart_offset = st.st_size;
    // In ascii every local line end stands for two bytes on the wire, and the restart point
    // is a wire offset: the plain size would restart too early and repeat data.
    if (live().transfer_type == type_ascii && !add_line_ends(names.local, live().restart_offset)) {
        report_local_error(names.local.c_str());
        live().restart_offset = 0;
        return false;
    }
    return true;
}

// How a get, recv, reget or newer ended.
enum class get_end { failed, done, local_newer };

// get, recv, reget and newer.
get_end get_one_file(int argc, const char** argv, get_test test, const char* mode, get_names& names)
{
    bool derived = false;
    bool changed = false;
    if (!take_get_names(argc, argv, names, derived) || !expand_local_name(names.local, &changed) ||
        (derived && !map_derived_local_name(names, changed))) {
        live().reply_code = reply_none;
        return get_end::failed;
    }

    if (test == get_test::restart_from_local_size) {
        if (!restart_from_local_size(names)) return get_end::failed;
    } else if (test == get_test::newer) {
        bool stop = false;
        bool failed = false;
        if (local_is_newer(names, stop, failed)) return get_end::local_newer;
        if (stop) return failed ? get_end::failed : get_end::done;
    }

    const transfer_result got = receive_file(live(), "RETR", names.local.c_str(), names.remote.c_str(), mode, changed);
    live().restart_offset = 0;
    return got.ok() ? get_end::done : get_end::failed;
}

}  // namespace

bool expand_local_name(std::string& name, bool* replaced)
{
    if (replaced) *replaced = false;
    // A "|command" is shell text, left for the shell to expand.
    if (!config().glob_local || (!name.empty() && name[0] == '|')) return true;
    std::vector<std::string> names;
    std::string error;
    const bool listed = expand_wildcards(name, names, error);
    if (!error.empty()) {
        printf("%s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    if (listed && !names.empty()) {
        name = names.front();
        if (replaced) *replaced = true;
    }
    return true;
}

bool cmd_get(int argc, const char** argv)
{
    get_names names;
    return get_one_file(argc, argv, get_test::none, live().restart_offset != 0 ? "r+w" : "w", names) == get_end::done;
}

bool cmd_reget(int argc, const char** argv)
{
    get_names names;
    return get_one_file(argc, argv, get_test::restart_from_local_size, "r+w", names) == get_end::done;
}

bool cmd_newer(int argc, const char** argv)
{
    get_names names;
    const get_end end = get_one_file(argc, argv, get_test::newer, "w", names);
    if (end == get_end::local_newer)
        printf("Local file \"%s\" is newer than remote file \"%s\"\n", names.local.c_str(), names.remote.c_str());
    return end != get_end::failed;
}

// put, send and append.
bool cmd_put(int argc, const char** argv)
{
    std::string local, remote;
    bool derived = false;
    if (argc == 2) {
        local = remote = argv[1];
        derived = true;
    } else {
        if ((argc < 2 && !prompt_for_arguments(argc, argv, "local-file")) ||
            (argc < 3 && !prompt_for_arguments(argc, argv, "remote-file"))) {
            printf("usage: %s local-file remote-file\n", argv[0]);
            live().reply_code = reply_none;
            return false;   // a usage error fails the command
        }
        local = argv[1];
        remote = argv[2];
    }
    bool changed = false;
    if (!expand_local_name(local, &changed)) {
        live().reply_code = reply_none;
        return false;
    }
    if (changed && derived) remote = local;
    const char* verb = argv[0][0] == 'a' ? "APPE" : live().store_unique ? "STOU" : "STOR";
    if (derived) {
        if (live().ntrans_on) {
            remote = translate_name(remote);
            changed = true;
        }
        if (live().nmap_on) {
            bool replaced = false;
            remote = map_local_name(remote, &replaced);
            changed = changed || replaced;
        }
    }
    return send_file(live(), verb, local.c_str(), remote.c_str(), changed).ok();
}

bool cmd_restart(int argc, const char** argv)
{
    if (argc != 2) {
        printf("restart: offset not specified\n");
        return false;   // a usage error fails the command
    }
    live().restart_offset = strtoll(argv[1], nullptr, 10);
    printf("restarting at %ld. %s\n", static_cast<long>(live().restart_offset),
           "execute get, put or append to initiate transfer");
    return true;
}
