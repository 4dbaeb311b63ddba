#include "platform/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/interrupt.h"

namespace platform {
namespace {

// In the child, before exec: the dispositions a command expects, and only the standard
// descriptors (the control and data sockets stay with the client).
void prepare_child()
{
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    closefrom(3);
}

[[noreturn]] void exec_failed(const char* path)
{
    const int err = errno;
    const char* text = strerror(err);
    ssize_t r = write(2, path, strlen(path));
    r = write(2, ": ", 2);
    r = write(2, text, strlen(text));
    r = write(2, "\n", 1);
    (void)r;
    _exit(127);
}

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

pid_t start_shell_reader(const char* command, int& write_fd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return -1;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        dup2(fds[0], 0);
        prepare_child();
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        exec_failed("/bin/sh");
    }
    close(fds[0]);
    write_fd = fds[1];
    return pid;
}

int run_shell(const char* command)
{
    const char* shell = "/bin/sh";
    if (command == nullptr) {
        const char* chosen = getenv("SHELL");
        if (chosen != nullptr && *chosen != '\0') shell = chosen;
    }
    const bool terminal = isatty(0) != 0;
    termios modes{};
    const bool saved = terminal && tcgetattr(0, &modes) == 0;
    // As system() does: a quit key meant for the child does not end the client.
    struct sigaction ignore{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGQUIT, &ignore, &old_quit);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!terminal) {
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
        }
        prepare_child();
        if (command != nullptr)
            execl(shell, "sh", "-c", command, static_cast<char*>(nullptr));
        else
            execl(shell, base_name(shell), static_cast<char*>(nullptr));
        exec_failed(shell);
    }
    const int err = errno;
    const int status = pid < 0 ? -1 : wait_child(pid);
    if (saved) tcsetattr(0, TCSADRAIN, &modes);
    sigaction(SIGQUIT, &old_quit, nullptr);
    if (pid < 0) errno = err;
    return status;
}

int wait_child(pid_t pid)
{
    const int counted = interrupts::count();
    interrupts::count_scope quiet(false);
    int status = 0;
    int result;
    for (;;) {
        result = waitpid(pid, &status, 0);
        if (result >= 0 || errno != EINTR) break;
        interrupts::check();
    }
    const int err = errno;
    interrupts::check();
    interrupts::set_count(counted);
    errno = err;
    return result < 0 ? -1 : status;
}

}  // namespace platform
