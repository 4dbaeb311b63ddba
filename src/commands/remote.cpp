// Commands that act on one remote file or directory with a short exchange, the
// single-directory listings, and the local commands lcd and !.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/handlers.h"
#include "commands/program.h"
#include "commands/local_names.h"
#include "commands/mdtm.h"
#include "control/command.h"
#include "control/reply.h"
#include "interpreter/reader.h"
#include "state/scoped.h"
#include "state/state.h"
#include "platform/child.h"
#include "platform/system.h"
#include "transfer/transfer.h"
#include "platform/terminal_text.h"

namespace {

// The local directory before the last lcd that changed it ("" before the first), for `lcd -`.
std::string previous_local_directory;

// Gets word `index` (1 or 2) from the user when it is missing. False when none came.
bool need_word(int& argc, const char**& argv, int index, const char* label)
{
    // The checks run in order: a word already typed is taken without a question, and after a
    // prompt the count is tested again, because an answer may still hold too few words. Since argc
    // and argv are references, the caller's own copies grow, and it can read argv[index] right
    // after a true result.
    return argc > index || (prompt_for_arguments(argc, argv, label) && argc > index);
}

bool refuse_usage(const char* format, const char* word) __attribute__((format(printf, 1, 0)));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// A usage error fails the command.
bool refuse_usage(const char* format, const char* word)
{
    printf(format, word);
    live().reply_code = reply_none;
    return false;
}
#pragma GCC diagnostic pop

// Sends "verb arg" (or the verb alone); a server that does not know the verb (500) gets the
// older X-form once, whose reply then decides. True unless the reply that decides is a
// refusal or a failure (class 4 or 5).
bool send_with_fallback(const char* verb, const char* old_verb, const char* arg)
{
    const int result = arg ? send_command(live(), "%s %s", verb, arg) : send_command(live(), "%s", verb);
    if (result != 5 || live().reply_code != 500) return result < 4;
    if (config().verbose) printf("%s command not recognized, trying %s\n", verb, old_verb);
    const int retried = arg ? send_command(live(), "%s %s", old_verb, arg) : send_command(live(), "%s", old_verb);
    return retried < 4;
}

// Sends `prefix` and the words after the command word joined by single blanks, exactly as
// typed, and reads further replies while the server answers preliminary ones. True unless
// the line was refused (here or by the server) or failed.
bool send_quoted_line(const char* prefix, int argc, const char** argv)
{
    std::string line = prefix;
    for (int i = 1; i < argc; i++) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (line.size() > control_line_limit) line.resize(control_line_limit);
    const reply answer = exchange(live(), line.c_str(), nullptr, true);
    if (answer.refused_here) return false;
    int result = answer.reply_class;
    while (result == 1) result = read_reply_class(live());
    return result < 4;
}

}  // namespace

bool cmd_cd(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "remote-directory"))
        return refuse_usage("usage: %s remote-directory\n", argv[0]);
    return send_with_fallback("CWD", "XCWD", argv[1]);
}

bool cmd_cdup(int, const char**)
{
    return send_with_fallback("CDUP", "XCUP", nullptr);
}

bool cmd_pwd(int, const char**)
{
    scoped_value<int> shown(config().verbose, 1);
    return send_with_fallback("PWD", "XPWD", nullptr);
}

bool cmd_mkdir(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "directory-name"))
        return refuse_usage("usage: %s directory-name\n", argv[0]);
    return send_with_fallback("MKD", "XMKD", argv[1]);
}

bool cmd_rmdir(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "directory-name"))
        return refuse_usage("usage: %s directory-name\n", argv[0]);
    return send_with_fallback("RMD", "XRMD", argv[1]);
}

bool cmd_delete(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "remote-file")) return refuse_usage("usage: %s remote-file\n", argv[0]);
    return send_command(live(), "DELE %s", argv[1]) < 4;
}

bool cmd_rename(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "from-name") || !need_word(argc, argv, 2, "to-name"))
        return refuse_usage("%s from-name to-name\n", argv[0]);
    const int from = send_command(live(), "RNFR %s", argv[1]);
    if (from != 3) return from < 4;
    return send_command(live(), "RNTO %s", argv[2]) < 4;
}

bool cmd_chmod(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "mode") || !need_word(argc, argv, 2, "file-name"))
        return refuse_usage("usage: %s mode file-name\n", argv[0]);
    return send_command(live(), "SITE CHMOD %s %s", argv[1], argv[2]) < 4;
}

bool cmd_umask(int argc, const char** argv)
{
    scoped_value<int> shown(config().verbose, 1);
    const int reply_class = argc < 2 ? send_command(live(), "SITE UMASK") : send_command(live(), "SITE UMASK %s", argv[1]);
    return reply_class < 4;
}

bool cmd_idle(int argc, const char** argv)
{
    scoped_value<int> shown(config().verbose, 1);
    const int reply_class = argc < 2 ? send_command(live(), "SITE IDLE") : send_command(live(), "SITE IDLE %s", argv[1]);
    return reply_class < 4;
}

bool cmd_rhelp(int argc, const char** argv)
{
    scoped_value<int> shown(config().verbose, 1);
    const int reply_class = argc < 2 ? send_command(live(), "HELP") : send_command(live(), "HELP %s", argv[1]);
    return reply_class < 4;
}

bool cmd_rstatus(int argc, const char** argv)
{
    const int reply_class = argc < 2 ? send_command(live(), "STAT") : send_command(live(), "STAT %s", argv[1]);
    return reply_class < 4;
}

bool cmd_size(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "filename")) return refuse_usage("usage: %s filename\n", argv[0]);
    return send_command(live(), "SIZE %s", argv[1]) < 4;
}

bool cmd_modtime(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "filename")) return refuse_usage("usage: %s filename\n", argv[0]);
    scoped_value<int> quiet(config().verbose, config().debug ? config().verbose : -1);
    const int reply_class = send_command(live(), "MDTM %s", argv[1]);
    if (reply_class == 2) {
        int t[6];
        if (read_mdtm_time(live().reply_text, t))
            printf("%s\t%02d/%02d/%04d %02d:%02d:%02d GMT\n", argv[1], t[1], t[2], t[0], t[3], t[4],
                   t[5]);
        else
            print_unreadable_mdtm(argv[1]);
    } else {
        printf("%s\n", terminal::shown(stdout, live().reply_text).c_str());
    }
    return reply_class < 4;
}

bool cmd_quote(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "command line to send"))
        return refuse_usage("usage: %s line-to-send\n", argv[0]);
    return send_quoted_line("", argc, argv);
}

bool cmd_site(int argc, const char** argv)
{
    if (!need_word(argc, argv, 1, "arguments to SITE command"))
        return refuse_usage("usage: %s line-to-send\n", argv[0]);
    return send_quoted_line("SITE ", argc, argv);
}

bool cmd_ls(int argc, const char** argv)
{
    if (argc > 3) return refuse_usage("usage: %s remote-directory local-file\n", argv[0]);
    const char* remote = argc > 1 ? argv[1] : nullptr;
    std::string local = argc > 2 ? argv[2] : "-";
    const char* verb = argv[0][0] == 'n' ? "NLST" : "LIST";
    if (local != "-" && !expand_local_name(local)) {
        live().reply_code = reply_none;
        return false;
    }
    if (local != "-" && local[0] != '|' && !ask_confirmation("output to local-file:", local.c_str())) {
        live().reply_code = reply_none;
        return true;
    }
    return receive_file(live(), verb, local.c_str(), remote, "w", false).ok();
}

bool cmd_lcd(int argc, const char** argv)
{
    if (argc > 2) return refuse_usage("usage: %s local-directory\n", argv[0]);
    const bool back = argc == 2 && strcmp(argv[1], "-") == 0;
    if (back && previous_local_directory.empty()) {
        report_message("lcd: no previous local directory\n");
        live().reply_code = reply_none;
        return false;
    }
    std::string dir = back ? previous_local_directory : argc < 2 ? config().home_dir : argv[1];
    if (!back && !expand_local_name(dir)) {
        live().reply_code = reply_none;
        return false;
    }
    char* before = getcwd(nullptr, 0);
    if (chdir(dir.c_str()) < 0) {
        std::free(before);
        report_local_error(dir.c_str());
        live().reply_code = reply_none;
        return false;
    }
    if (before != nullptr) {
        previous_local_directory = before;
        std::free(before);
    }
    // The system's own length limit, not a fixed buffer: a deep directory is still reported.
    if (char* cwd = getcwd(nullptr, 0)) {
        printf("Local directory now %s\n", cwd);
        std::free(cwd);
    } else {
        report_error("ftp: getcwd");
        live().reply_code = 0;
        return false;
    }
    live().reply_code = 0;
    return true;
}

// `!` starts the user's shell, `!command` runs the command through /bin/sh; the command
// succeeds when the child ends with status 0.
bool cmd_shell(int argc, const char**)
{
    const char* command = argc > 1 ? current_line().raw_arguments : nullptr;
    const int status = platform::run_shell(command);
    if (status < 0) {
        report_error("fork");
        return false;
    }
    if (config().verbose) {
        if (WIFEXITED(status))
            printf("Shell exited with status %d.\n", WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            printf("Shell killed by signal %d.\n", WTERMSIG(status));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
