// Program entry: defaults, options, the first connection named on the command line, and the
// command loop with its restart point.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/command_table.h"
#include "commands/program.h"
#include "commands/completion_listing.h"
#include "commands/handlers.h"
#include "commands/url_targets.h"
#include "control/connection.h"
#include "interpreter/reader.h"
#include "local/url.h"
#include "state/state.h"
#include "platform/console.h"
#include "platform/exit_status.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "transfer/stats.h"

namespace {

// The local name that -o gives the files of URLs (null: each file's own name).
const char* output_name = nullptr;

// Seconds a batch run waits on a silent peer before it gives the wait up.
constexpr int default_batch_wait_seconds = 300;

// The batch limit: FTP_TIMEOUT seconds (0: no limit), else the default.
int batch_wait_seconds()
{
    const char* text = getenv("FTP_TIMEOUT");
    if (text == nullptr || *text == '\0') return default_batch_wait_seconds;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 86400 * 365) {
        fprintf(stderr, "ftp: FTP_TIMEOUT=%s is not a number of seconds; using %d\n", text,
                default_batch_wait_seconds);
        return default_batch_wait_seconds;
    }
    return static_cast<int>(value);
}

// The "ftp"/"tcp" service's port in network byte order; 21 when the lookup fails.
uint16_t lookup_ftp_port()
{
    if (const servent* s = getservbyname("ftp", "tcp")) return static_cast<uint16_t>(s->s_port);
    return htons(21);
}

// The usage lines: every option that is accepted, and the two forms of what follows them.
void print_usage_lines(FILE* out, const char* program)
{
    fprintf(out,
            "Usage: %s [-v] [-d] [-i] [-n] [-g] [-f] [-x] [-u] [-t] [-o file]\n"
            "        [--tls | --tls-insecure] [--pipeline] [--no-progress]\n"
            "        [--no-exit-status] [--help] [--version] [host [port]]\n"
            "       %s [options] ftp[s]://[user[:password]@]host[:port][/path] ...\n",
            program, program);
}

[[noreturn]] void bad_option(char letter, const char* program)
{
    fprintf(stderr, "ftp: %c: unknown option\n", letter);
    print_usage_lines(stderr, program);
    exit(1);
}

#ifndef FTP_VERSION
#define FTP_VERSION "unknown"
#endif

[[noreturn]] void print_usage(const char* program)
{
    print_usage_lines(stdout, program);
    printf("Transfers files to and from a remote host by the File Transfer Protocol.\n"
           "\n"
           "  -v                verbose: every reply and transfer statistics (on at a\n"
           "                    terminal)\n"
           "  -d                debugging: show each command sent\n"
           "  -i                no questions for each file of mget, mput and mdelete\n"
           "  -n                no automatic login on open (use the user command)\n"
           "  -g                no expansion of wildcards in local file names\n"
           "  -f                forward the Kerberos credentials to the server\n"
           "  -x                private level for data connections after authentication\n"
           "  -u                no automatic authentication on open\n"
           "  -t                packet tracing\n"
           "  -o file           the local name of the files that URLs fetch (-: standard\n"
           "                    output)\n"
           "  --tls             open asks for TLS (AUTH TLS) and a private session, never\n"
           "                    a clear login; the server's certificate must verify\n"
           "  --tls-insecure    as --tls, but accept a server whose certificate does not\n"
           "                    verify\n"
           "  --no-exit-status  a piped script ends with status 0 even when a command\n"
           "                    failed\n"
           "  --exit-status     a piped script ends with status 1 when a command failed\n"
           "                    (the default)\n"
           "  --pipeline        mget sends the next file's commands early (see the\n"
           "                    pipeline command)\n"
           "  --no-progress     no progress line during long transfers\n"
           "  --progress        a progress line during long transfers at a terminal\n"
           "                    (the default)\n"
           "  -h, --help        show this text and exit\n"
           "  --version         show the version and exit\n"
           "\n"
           "host and port name the server to open at once; without them the program\n"
           "starts at its ftp> prompt. The host may be written user@host, host:port or\n"
           "[IPv6]:port. A URL (ftps:// for TLS, %%XX escapes decoded) logs in as its\n"
           "user; a path that ends in / or names a directory is changed to before the\n"
           "prompt, any other is a file to fetch (then the program ends, with status 1\n"
           "if it failed). Several URLs are taken in turn. FTP_TIMEOUT sets how many\n"
           "seconds a piped run waits on a silent server (default %d; 0: no limit). See\n"
           "ftp(1) for the commands.\n",
           default_batch_wait_seconds);
    exit(0);
}

// A long option word that is none of the known ones: named whole, then the usage.
[[noreturn]] void bad_long_option(const char* word, const char* program)
{
    fprintf(stderr, "ftp: %s: unknown option\n", word);
    print_usage_lines(stderr, program);
    fprintf(stderr, "Try %s --help for the options.\n", program);
    exit(1);
}

void apply_option(char letter, const char* program)
{
    switch (letter) {
    case 'v': config().verbose++; break;
    case 'd':
        config().socket_debug |= 1;
        config().debug++;
        break;
    case 't': config().trace++; break;
    case 'i': config().prompting = 0; break;
    case 'n': config().login_on_open = 0; break;
    case 'g': config().glob_local = 0; break;
    case 'u': config().auth_on_open = 0; break;
    case 'f': config().forward_credentials = 1; break;
    case 'x': config().encrypt_data = 1; break;
    default: bad_option(letter, program);
    }
}

// Applies the option words; returns the index of the first argument word.
int read_options(int argc, char** argv, const char* program)
{
    int i = 1;
    for (; i < argc && (argv[i][0] == '-' || argv[i][0] == '/'); i++) {
        if (strcmp(argv[i], "--pipeline") == 0) {
            config().pipeline = 1;
            continue;
        }
        // The long words, and -h as a word of its own; letters inside a group stay letters.
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) print_usage(program);
        if (strcmp(argv[i], "--progress") == 0 || strcmp(argv[i], "--no-progress") == 0) {
            set_progress_enabled(argv[i][2] == 'p');
            continue;
        }
        if (strcmp(argv[i], "--exit-status") == 0 || strcmp(argv[i], "--no-exit-status") == 0) {
            exit_status::set_enabled(argv[i][2] == 'e');
            continue;
        }
        if (strcmp(argv[i], "--tls") == 0 || strcmp(argv[i], "--tls-insecure") == 0) {
            // The insecure form is named loudly on purpose: the server is not verified.
            config().use_tls = 1;
            if (argv[i][5] == '-') config().tls_insecure = 1;
            continue;
        }
        if (strcmp(argv[i], "-o") == 0) {
            if (i + 1 == argc) {
                fprintf(stderr, "ftp: -o: a file name must follow\n");
                print_usage_lines(stderr, program);
                exit(1);
            }
            output_name = argv[++i];
            continue;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("ftp %s\n", FTP_VERSION);
            exit(0);
        }
        if (argv[i][0] == '-' && argv[i][1] == '-' && argv[i][2] != '\0')
            bad_long_option(argv[i], program);
        for (const char* p = argv[i] + 1; *p; p++) apply_option(*p, program);
    }
    return i;
}

// The host (and port) of the command line, run as the open command. The command word is the
// word just before the host. Ctrl-C back to the restart point ends the program; a batch
// time-out fails the open as a refused connection does, and the script is read.
void open_first_connection(int argc, char** argv, int first)
{
    std::vector<const char*> words;
    words.push_back(first > 0 ? argv[first - 1] : "ftp");
    for (int i = first; i < argc; i++) words.push_back(argv[i]);
    words.push_back(nullptr);
    interrupts::jump_scope restart;
    set_reader_restart(restart.id());
    const int timeouts_before = platform::peer_wait_timeouts();
    try {
        if (!cmd_open(static_cast<int>(words.size()) - 1, words.data())) exit_status::note_failure();
        drop_lost_sessions();
    } catch (const interrupts::interrupt_jump& j) {
        if (!restart.owns(j)) throw;
        exit_status::note_failure();
        if (platform::peer_wait_timeouts() == timeouts_before) exit_status::finish();
        drop_lost_sessions();
    }
    set_reader_restart(0);
}

// Overwrites the password of a URL word in place, so that the process's argument list (ps,
// /proc/PID/cmdline) no longer shows it once it has been read.
void hide_url_password(char* word)
{
    char* start = strstr(word, "://");
    if (start == nullptr) return;
    start += 3;
    char* slash = strchr(start, '/');
    char* at = nullptr;
    for (char* p = start; *p != '\0' && p != slash; p++)
        if (*p == '@') at = p;
    if (at == nullptr) return;
    char* colon = static_cast<char*>(memchr(start, ':', static_cast<std::size_t>(at - start)));
    if (colon == nullptr) return;
    for (char* p = colon + 1; p < at; p++) *p = 'x';
}

// The words after the options as targets of their own (URLs, user@host, host:port), or
// false when they are the host and port words of open. A bad URL ends the program.
// One word after the options as a target; a bad URL ends the program (the word is not shown
// when it may hold a password). True when the word is more than a plain host name.
bool read_target(char* word, host_target& t)
{
    std::string error;
    const bool parsed = parse_host_target(word, t, error);
    if (!parsed && (t.is_url || strstr(word, "://") != nullptr)) {
        if (strchr(word, '@') != nullptr) fprintf(stderr, "ftp: bad URL: %s\n", error.c_str());
        else fprintf(stderr, "ftp: %s: bad URL: %s\n", word, error.c_str());
        exit(1);
    }
    if (parsed && t.has_password) hide_url_password(word);
    if (!parsed) t.host = word;
    return t.is_url || (parsed && (t.has_user || t.port != 0));
}

// "user@host port": the old port word still counts. False when that word is no port.
bool take_port_word(const char* word, std::vector<host_target>& targets)
{
    if (targets.size() != 2 || targets[0].is_url || targets[1].is_url || targets[1].port != 0 ||
        strspn(word, "0123456789") != strlen(word))
        return true;
    const long number = strtol(word, nullptr, 10);
    if (number < 1 || number > 65535) return false;
    targets[0].port = static_cast<uint16_t>(number);
    targets.pop_back();
    return true;
}

bool read_targets(int argc, char** argv, int first, std::vector<host_target>& targets)
{
    bool special = false;
    for (int i = first; i < argc; i++) {
        host_target t;
        special = read_target(argv[i], t) || special;
        targets.push_back(t);
    }
    if (!special || argc - first == 0) return false;
    return argc - first != 2 || take_port_word(argv[first + 1], targets);
}

// Runs the targets of the command line in turn: each is opened, and a file it names fetched
// (then the connection is closed). Only the last one may leave a connection for the prompt;
// when it fetched a file instead, the program ends with the status of what was done.
void run_targets(const std::vector<host_target>& targets)
{
    interrupts::jump_scope restart;
    set_reader_restart(restart.id());
    bool fetching = false;
    target_end end = target_end::at_prompt;
    try {
        for (std::size_t i = 0; i < targets.size(); i++) {
            fetching = targets[i].names_file();
            bool ok = true;
            end = run_host_target(targets[i], output_name, ok);
            if (!ok) exit_status::note_failure();
            drop_lost_sessions();
            if (i + 1 < targets.size() && live().is_connected && !cmd_close(0, nullptr))
                exit_status::note_failure();
        }
    } catch (const interrupts::interrupt_jump& j) {
        if (!restart.owns(j)) throw;
        exit_status::note_failure();
        if (fetching) exit_status::finish_unattended();
        exit_status::finish();
    }
    set_reader_restart(0);
    if (end == target_end::fetched) exit_status::finish_unattended();
}

// Points the program's printed output (stdout) at a copy of standard error, leaving
// descriptor 1 to the data written to "-".
void messages_to_standard_error()
{
    fflush(stdout);
    const int copy = dup(2);
    FILE* messages = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (messages == nullptr) return;
    setvbuf(messages, nullptr, _IOLBF, 0);
    stdout = messages;
}

[[noreturn]] void command_loop()
{
    interrupts::jump_scope restart;
    set_reader_restart(restart.id());
    bool normal_pass = true;
    for (;;) {
        try {
            read_commands(normal_pass);
            normal_pass = true;
        } catch (const interrupts::interrupt_jump& j) {
            if (!restart.owns(j)) throw;
            // A command abandoned by an interrupt, a batch time-out or an argument prompt that
            // got nothing has failed.
            exit_status::note_failure();
            // An abandoned command may have left the second connection live; the prompt
            // always works on the primary one.
            if (program().proxy_active) use_session(0);
            drop_lost_sessions();
            normal_pass = false;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // There is no socket layer to start on this platform.
    const char* name = argc > 0 && argv[0] ? argv[0] : "ftp";
    config().ftp_port = lookup_ftp_port();
    config().glob_local = 1;
    config().prompting = 1;
    config().auth_on_open = 1;
    config().login_on_open = 1;
    config().forward_credentials = 0;
    config().encrypt_data = 0;
    int first = read_options(argc, argv, name);
    config().from_tty = console::stdin_is_tty() ? 1 : 0;
    // With "-o -" the file's bytes are all that standard output carries: what the program
    // prints goes to standard error instead, and quietly (replies only when they refuse).
    const bool data_to_stdout = output_name != nullptr && strcmp(output_name, "-") == 0;
    if (data_to_stdout) messages_to_standard_error();
    if (config().from_tty && !data_to_stdout) config().verbose++;
    // Nobody can type Ctrl-C in a batch run: its waits on a silent peer end by themselves.
    if (!config().from_tty) platform::set_peer_wait_limit(batch_wait_seconds());
    live().reply_pending = 0;
    program().proxy_active = 0;
    config().passive = 0;
    config().strip_cr = 1;
    config().use_port = -1;
    assign_limited(config().home_dir, platform::home_directory(), home_dir_limit);
    interrupts::install();
    install_commands();
    static program_host host;
    set_command_host(&host);
    std::vector<host_target> targets;
    if (read_targets(argc, argv, first, targets)) run_targets(targets);
    else if (first < argc) open_first_connection(argc, argv, first);
    command_loop();
}
