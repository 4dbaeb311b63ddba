#include "platform/system.h"
#include "platform/terminal_text.h"


#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform {

time_value now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

std::string home_directory()
{
    const char* h = getenv("HOME");
    // A HOME that is set but empty counts as missing.
    if (h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

std::string home_of_user(const std::string& name)
{
    // getpwnam returns storage that later lookups may reuse, so the path is copied into a string.
    passwd* pw = getpwnam(name.c_str());
    return pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string();
}

bool output_streams_share_terminal()
{
    struct stat out {}, err {};
    if (!isatty(1) || !isatty(2) || fstat(1, &out) != 0 || fstat(2, &err) != 0) return false;
    return out.st_rdev == err.st_rdev;
}

}  // namespace platform

void report_message(const char* format, ...)
{
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

void report_error(const char* label) { report_error_code(label, errno); }

void report_error_code(const char* label, int err)
{
    report_message("%s: %s\n", label, strerror(err));
}

void report_local_error(const char* name)
{
    int err = errno;
    report_message("local: %s: %s\n", terminal::shown(stderr, name).c_str(), strerror(err));
}

void fatal_exit(const char* message)
{
    report_message("ftp: %s\n", message);
    exit(1);
}
