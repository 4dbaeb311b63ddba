// The multiple-file commands mget, mput, mdelete, mls and mdir: the per-file question, the
// remote name list, and the interrupt handling that lets the user stop or go on.
#include "commands/multi.h"
#include "commands/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/handlers.h"
#include "commands/local_names.h"
#include "control/ahead.h"
#include "control/command.h"
#include "control/connection.h"
#include "interpreter/reader.h"
#include "state/state.h"
#include "local/glob.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "transfer/ahead.h"
#include "transfer/transfer.h"
#include "platform/terminal_text.h"

namespace {

constexpr std::size_t answer_limit = 10239;

// The most that the listings of one multiple-file command may bring (some millions of
// names): an endless listing would otherwise fill the temporary directory.
constexpr int64_t name_list_limit = 256LL * 1024 * 1024;

// State of the running multiple-file command (mget, mput, mdelete, mls, mdir), owned by
// this file: set up when one starts, read by the name generators while it runs.
struct multi_command_state {
    std::string command_name;
    std::FILE* remote_list_file = nullptr;   // the listing of the remote names
    int remote_word_cursor = 0;              // 0: not started; else the next word to hand out
    std::string remote_name_buffer;          // the name handed out last
    int home_connection = 0;                 // proxy_active when the command started
    bool lost_reported = false;              // the command's one message about it was printed
    bool failed = false;                     // something the command was asked to do failed
};
multi_command_state multi;

// Commands written ahead are for the transfer after the one that wrote them. After each
// transfer, replies owed from before it (a transfer that stopped before its turn came) are
// read at once, as are all of them when the command stops. After any surprise (a reply other
// than a completion, an interrupt, replies read off) the rest of the command goes in lock-step.
struct send_ahead_state {
    int seen = 0;              // send_ahead_count(live()) after the last transfer
    int drains = 0;            // drain_count(live()) when the command started
    bool stopped = false;      // a surprise: lock-step from now on
};
send_ahead_state ahead;

void start_ahead()
{
    ahead = {send_ahead_count(live()), drain_count(live()), false};
}

// `all`: the command stops or was surprised, and every owed reply is read.
void settle_ahead(bool all, bool surprise)
{
    if (surprise) ahead.stopped = true;
    if (owed_replies(live()) > 0 && (all || send_ahead_count(live()) == ahead.seen)) {
        if (!drain_ahead(live())) multi.failed = true;   // lost on the way
        interrupts::set_count(0);
    }
    ahead.seen = send_ahead_count(live());
}

// The next transfer may be written ahead: the mode is on, nothing will be asked first, and
// the command runs on the connection it began on.
bool may_send_ahead()
{
    return config().pipeline && !ahead.stopped && ahead.drains == drain_count(live()) && live().multi_active &&
           !config().prompting && !program().proxy_active && multi.home_connection == 0 &&
           live().is_connected;
}

// The connection the command began on went away: none of the remaining names is for the
// primary once the second connection went, and nothing can be done once the primary went.
// Says so once per command.
bool home_connection_lost()
{
    if (!second_connection_lost(multi.home_connection) && live().is_connected) return false;
    multi.failed = true;
    if (!multi.lost_reported) {
        multi.lost_reported = true;
        fflush(stdout);
        fprintf(stderr, "%s: connection lost; the remaining names were not tried\n",
                multi.command_name.c_str());
    }
    return true;
}

void close_remote_list()
{
    if (multi.remote_list_file) {
        std::fclose(multi.remote_list_file);
        multi.remote_list_file = nullptr;
    }
}

// A private directory for the name list: only this process can see or replace the file
// that the listings are written into.
std::string make_private_directory()
{
    const char* base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string tmpl = std::string(base) + "/ftp-names.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        report_error("ftp: mkdtemp");
        return "";
    }
    return buf.data();
}

// The values that the listings change for their own length.
struct listing_settings {
    int verbose;
    int hash_marks;
};

// Runs NLST for every word into one private file, then opens it for reading and removes its
// name at once, so the open list is the only trace of it.
bool fetch_name_list(int argc, const char** argv, bool other_connection)
{
    const std::string dir = make_private_directory();
    if (dir.empty()) {
        printf("can't find list of remote files, oops\n");
        return false;
    }
    const std::string path = dir + "/names";
    const listing_settings saved{config().verbose, config().hash_marks};
    config().verbose = 0;
    config().hash_marks = 0;
    const int home = program().proxy_active;
    if (other_connection) use_session(home ? 0 : 1);
    // A unique-name rule would put the listings after the first into other files.
    const int saved_unique = live().receive_unique;
    live().receive_unique = 0;
    set_receive_limit(name_list_limit);
    auto restore = [&] {
        set_receive_limit(-1);
        live().receive_unique = saved_unique;
        if (other_connection) use_session(home);
        config().verbose = saved.verbose;
        config().hash_marks = saved.hash_marks;
    };
    try {
        for (int i = 1; i < argc && !receive_limit_reached(); i++) {
            // The next listing is plainly what comes next: its commands may go ahead.
            next_transfer next{"NLST", i + 1 < argc ? argv[i + 1] : "", type_ascii};
            const bool offer = may_send_ahead() && !other_connection && i + 1 < argc;
            if (!receive_file(live(), "NLST", path.c_str(), argv[i], i == 1 ? "w" : "a", false,
                              offer ? &next : nullptr).ok())
                multi.failed = true;
            settle_ahead(i + 1 >= argc || receive_limit_reached(), false);
        }
    } catch (const interrupts::interrupt_jump&) {
        restore();
        unlink(path.c_str());
        rmdir(dir.c_str());
        throw;
    }
    const bool too_long = receive_limit_reached();
    restore();
    if (too_long) {
        unlink(path.c_str());
        rmdir(dir.c_str());
        fflush(stdout);
        fprintf(stderr, "%s: list of remote names longer than %lld MB: stopped, no name used\n",
                multi.command_name.c_str(), static_cast<long long>(name_list_limit >> 20));
        return false;
    }
    multi.remote_list_file = std::fopen(path.c_str(), "r");
    unlink(path.c_str());
    rmdir(dir.c_str());
    if (!multi.remote_list_file) {
        printf("can't find list of remote files, oops\n");
        return false;
    }
    return true;
}

// The frame shared by the multiple-file commands: the running state and the restart point
// that multi_interrupt returns to.
class multi_frame {
public:
    explicit multi_frame(const char* command_word)
    {
        close_remote_list();
        multi.remote_word_cursor = 0;
        multi.command_name = command_word;
        multi.home_connection = program().proxy_active;
        multi.lost_reported = false;
        multi.failed = false;
        live().multi_active = 1;
        start_ahead();
    }
    ~multi_frame()
    {
        close_remote_list();
        multi.remote_word_cursor = 0;
        live().multi_active = 0;
    }
    multi_frame(const multi_frame&) = delete;
    multi_frame& operator=(const multi_frame&) = delete;

    bool owns(const interrupts::interrupt_jump& j) const { return scope_.owns(j); }

    // Whether everything the command was asked to do was done.
    bool succeeded() const { return !multi.failed; }
    // One action of the command failed.
    void failed() { multi.failed = true; }

    // "Continue with" and the command's name, asked with prompting forced on. An interrupt at
    // the question counts as no.
    bool ask_to_continue(const char* name)
    {
        const int saved = config().prompting;
        config().prompting = 1;
        bool yes = false;
        try {
            yes = ask_confirmation("Continue with", name);
        } catch (const interrupts::interrupt_jump& j) {
            config().prompting = saved;
            if (!owns(j)) throw;
            printf("\n");
            fflush(stdout);
            return false;
        }
        config().prompting = saved;
        return yes;
    }

    // After each action: a transfer that was interrupted stopped the command; on a console
    // the user may take it up again.
    void after_action(const char* name)
    {
        const bool stopped = !live().multi_active || home_connection_lost();
        settle_ahead(stopped, stopped || live().reply_code < 200 || live().reply_code >= 300);
        if (home_connection_lost()) {
            live().multi_active = 0;
            return;
        }
        if (!live().multi_active && config().from_tty && ask_to_continue(name)) live().multi_active = 1;
    }

    // multi_interrupt: an interrupt outside a transfer. Decides whether the loop goes on.
    void interrupted()
    {
        printf("\n");
        fflush(stdout);
        if (home_connection_lost()) live().multi_active = 0;
        if (live().multi_active && config().from_tty && ask_to_continue(multi.command_name.c_str()))
            return;
        live().multi_active = 0;
    }

    // Runs the name loop; an interrupt aimed at this frame re-enters it from its top.
    template <typename Loop>
    void run(Loop loop)
    {
        for (;;) {
            try {
                loop();
                settle_ahead(true, true);
                return;
            } catch (const interrupts::interrupt_jump& j) {
                if (!owns(j)) throw;
                failed();   // cut short
                settle_ahead(true, true);
                interrupted();
            }
        }
    }

private:
    interrupts::jump_scope scope_;
};

// The mappings for a derived name, in the order case, ntrans, nmap. `with_case` is false
// where case mapping does not apply. Sets `changed` when one of them replaced the name.
std::string derive_name(const std::string& source, bool with_case, bool& changed)
{
    std::string name = source;
    bool replaced = false;
    if (with_case && live().map_case) {
        name = map_case_name(name, &replaced);
        changed = changed || replaced;
    }
    if (live().ntrans_on) {
        name = translate_name(name);
        changed = true;
    }
    if (live().nmap_on) {
        name = map_local_name(name, &replaced);
        changed = changed || replaced;
    }
    return name;
}

const char* store_verb() { return live().store_unique ? "STOU" : "STOR"; }

// A name that came from a listing or a wildcard match names a file: "-" (standard input or
// output) and "|..." (a pipe) mean something else to the transfer routines, so such a name
// is given a leading "./".
std::string as_local_file(const std::string& name)
{
    if (name == "-" || (!name.empty() && name[0] == '|')) return "./" + name;
    return name;
}

}  // namespace

bool local_name_escapes(const std::string& name)
{
    if (!name.empty() && name[0] == '/') return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(start, slash - start, "..") == 0) return true;
        start = slash + 1;
    }
    return false;
}

list_line read_list_line(std::FILE* list, std::string& name)
{
    name.clear();
    bool any = false;
    bool too_long = false;
    bool nul = false;
    int c;
    while ((c = std::getc(list)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\0') nul = true;
        if (name.size() < listed_name_limit) name.push_back(static_cast<char>(c));
        else too_long = true;
    }
    if (!any) return list_line::end;
    if (too_long) return list_line::too_long;
    if (nul) return list_line::bad_byte;
    return list_line::name;
}

const char* expand_remote_names(int argc, const char** argv, bool other_connection)
{
    if (home_connection_lost()) live().multi_active = 0;
    if (!live().multi_active) {
        if (!config().glob_local) multi.remote_word_cursor = 0;
        else close_remote_list();
        return nullptr;
    }
    if (!config().glob_local) {
        if (multi.remote_word_cursor == 0) multi.remote_word_cursor = 1;
        if (multi.remote_word_cursor >= argc) {
            multi.remote_word_cursor = 0;
            return nullptr;
        }
        return argv[multi.remote_word_cursor++];
    }
    if (!multi.remote_list_file && !fetch_name_list(argc, argv, other_connection)) {
        multi.failed = true;
        return nullptr;
    }
    if (home_connection_lost()) {
        // Lost while the list was fetched: the names are not for the primary.
        live().multi_active = 0;
        close_remote_list();
        return nullptr;
    }
    for (;;) {
        switch (read_list_line(multi.remote_list_file, multi.remote_name_buffer)) {
        case list_line::end:
            close_remote_list();
            return nullptr;
        case list_line::name:
            if (multi.remote_name_buffer.empty()) break;   // names no file: the next line may
            return multi.remote_name_buffer.c_str();
        // A name cut to fit, or cut at a NUL, would be some other file's name: skip it.
        case list_line::too_long:
            fprintf(stderr, "%s: listed name longer than %zu characters skipped\n",
                    multi.command_name.c_str(), listed_name_limit);
            break;
        case list_line::bad_byte:
            fprintf(stderr, "%s: listed name with a NUL byte skipped\n", multi.command_name.c_str());
            break;
        }
    }
}

namespace {

// The remote name that expand_remote_names hands out next, read without taking it: false
// when that is not a plain name (the loop then deals with it in its turn).
bool peek_remote_name(int argc, const char** argv, std::string& name)
{
    if (!config().glob_local) {
        if (multi.remote_word_cursor < 1 || multi.remote_word_cursor >= argc) return false;
        name = argv[multi.remote_word_cursor];
        return !name.empty();
    }
    if (!multi.remote_list_file) return false;
    const long at = std::ftell(multi.remote_list_file);
    if (at < 0) return false;
    const list_line line = read_list_line(multi.remote_list_file, name);
    if (std::fseek(multi.remote_list_file, at, SEEK_SET) != 0) {
        // The list can no longer be read in order: stop rather than skip or repeat a name.
        live().multi_active = 0;
        return false;
    }
    return line == list_line::name && !name.empty();
}

}  // namespace

bool ask_confirmation(const char* question, const char* file)
{
    if (!config().prompting) return true;
    printf("%s %s? ", question, terminal::shown(stdout, file).c_str());
    fflush(stdout);
    std::string answer;
    if (console::read_line(answer, answer_limit) <= 0) return false;
    return !(answer[0] == 'n' || answer[0] == 'N');
}

bool cmd_mget(int argc, const char** argv)
{
    if (argc < 2 && !prompt_for_arguments(argc, argv, "remote-files")) {
        printf("usage: %s remote-files\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    multi_frame frame(argv[0]);
    // Names from a server's list must not lead outside the current directory; names the
    // user typed (globbing off) are the user's own choice.
    const bool names_from_server = config().glob_local != 0;
    // The file after the current one, when it is plainly what comes next (no question, no
    // name to refuse): its commands may go ahead.
    auto next_get = [&](next_transfer& next) {
        std::string remote;
        if (!may_send_ahead() || !peek_remote_name(argc, argv, remote)) return false;
        bool changed = false;
        if (names_from_server && local_name_escapes(derive_name(remote, true, changed))) return false;
        next = {"RETR", remote, live().transfer_type};
        return true;
    };
    frame.run([&] {
        const char* listed;
        while ((listed = expand_remote_names(argc, argv, program().proxy_active != 0)) != nullptr) {
            if (*listed == '\0') {
                live().multi_active = 0;
                continue;
            }
            if (!live().multi_active || !ask_confirmation(argv[0], listed)) continue;
            const std::string remote = listed;
            bool changed = false;
            std::string local = derive_name(remote, true, changed);
            if (names_from_server && local_name_escapes(local)) {
                fprintf(stderr, "local: %s: refused, outside the current directory\n",
                        terminal::shown(stderr, local).c_str());
                continue;
            }
            if (names_from_server) local = as_local_file(local);
            next_transfer next;
            const bool offer = next_get(next);
            if (!receive_file(live(), "RETR", local.c_str(), remote.c_str(), "w", changed || !config().prompting,
                              offer ? &next : nullptr).ok())
                frame.failed();
            frame.after_action("mget");
        }
    });
    return frame.succeeded();
}

bool cmd_mput(int argc, const char** argv)
{
    if (argc < 2 && !prompt_for_arguments(argc, argv, "local-files")) {
        printf("usage: %s local-files\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    multi_frame frame(argv[0]);
    // `source` is the local file to read, `name` the name the target is derived from.
    auto store = [&](const char* source, const char* name, bool with_case) {
        bool changed = false;
        const std::string target = derive_name(name, with_case, changed);
        if (!send_file(live(), store_verb(), source, target.c_str(), changed || !config().prompting).ok())
            frame.failed();
        frame.after_action("mput");
    };
    if (program().proxy_active) {
        // Through proxy the names are those of the second server.
        frame.run([&] {
            const char* listed;
            while ((listed = expand_remote_names(argc, argv, false)) != nullptr) {
                if (*listed == '\0') {
                    live().multi_active = 0;
                    continue;
                }
                if (live().multi_active && ask_confirmation(argv[0], listed)) {
                    const std::string name = listed;
                    store(name.c_str(), name.c_str(), true);
                }
            }
        });
        return frame.succeeded();
    }
    frame.run([&] {
        for (int i = 1; i < argc; i++) {
            if (!config().glob_local) {
                if (live().multi_active && ask_confirmation(argv[0], argv[i])) store(argv[i], argv[i], false);
                continue;
            }
            std::vector<std::string> names;
            std::string error;
            expand_wildcards(argv[i], names, error);
            if (!error.empty()) {
                printf("%s\n", error.c_str());
                continue;
            }
            // A word that expanded to other names found files; the word itself (say "-") is
            // the user's own choice.
            const bool expanded = names.size() != 1 || names[0] != argv[i];
            for (const std::string& name : names) {
                if (!live().multi_active || !ask_confirmation(argv[0], name.c_str())) continue;
                const std::string source = expanded ? as_local_file(name) : name;
                store(source.c_str(), name.c_str(), false);
            }
        }
    });
    return frame.succeeded();
}

bool cmd_mdelete(int argc, const char** argv)
{
    if (argc < 2 && !prompt_for_arguments(argc, argv, "remote-files")) {
        printf("usage: %s remote-files\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    multi_frame frame(argv[0]);
    frame.run([&] {
        const char* listed;
        while ((listed = expand_remote_names(argc, argv, false)) != nullptr) {
            if (*listed == '\0') {
                live().multi_active = 0;
                continue;
            }
            if (live().multi_active && ask_confirmation(argv[0], listed)) {
                if (send_command(live(), "DELE %s", listed) >= 4) frame.failed();
                frame.after_action("mdelete");
            }
        }
    });
    return frame.succeeded();
}

bool cmd_mls(int argc, const char** argv)
{
    if ((argc < 2 && !prompt_for_arguments(argc, argv, "remote-files")) ||
        (argc < 3 && !prompt_for_arguments(argc, argv, "local-file")) || argc < 3) {
        printf("usage: %s remote-files local-file\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    std::string local = argv[argc - 1];
    argc--;
    if (local != "-" && local[0] != '|') {
        if (!expand_local_name(local)) {
            live().reply_code = reply_none;
            return false;
        }
        if (!ask_confirmation("output to local-file:", local.c_str())) {
            live().reply_code = reply_none;
            return true;
        }
    }
    const char* verb = argv[0][1] == 'l' ? "NLST" : "LIST";
    multi_frame frame(argv[0]);
    frame.run([&] {
        for (int i = 1; live().multi_active && i < argc; i++) {
            if (!receive_file(live(), verb, local.c_str(), argv[i], i == 1 ? "w" : "a", false).ok()) frame.failed();
            frame.after_action(argv[0]);
        }
    });
    return frame.succeeded();
}
