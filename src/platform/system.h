// Small operating-system services: clock, home directory, error reports.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Seconds and microseconds of a monotonic wall clock.
struct time_value {
    int64_t sec;
    int64_t usec;
};
time_value now();

// The user's home directory: $HOME, else the user database entry, else ".".
std::string home_directory();

// The home directory of the named user from the user database, or "" when unknown.
std::string home_of_user(const std::string& name);

// Whether standard output and standard error are the same terminal (one device), where a
// message begun on one stream and ended on the other still reads as one line.
bool output_streams_share_terminal();

}  // namespace platform

// Prints a message on standard error after flushing standard output, so that what the user
// reads on a console keeps the order in which it was written.
void report_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The run-time library's error report: "label: <error text>\n" on standard error, for errno.
void report_error(const char* label);
// The same with an explicit error number.
void report_error_code(const char* label, int err);
// "local: %s: %s\n" on standard error with the name and the text of errno.
void report_local_error(const char* name);

// Prints "ftp: %s\n" on standard error (after standard output) and exits with status 1.
[[noreturn]] void fatal_exit(const char* message);
