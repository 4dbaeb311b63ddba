// The multiple-file commands' own helpers, visible for the tests.
#pragma once

#include <cstdio>
#include <string>

// The longest name a remote name list may hand out.
constexpr std::size_t listed_name_limit = 259;

// True when a local name taken from a server's list would be written outside the current
// directory: an absolute name, or one with a ".." path component.
bool local_name_escapes(const std::string& name);

// Outcome of reading one line of a remote name list.
enum class list_line { name, end, too_long, bad_byte };

// Reads the next line of `list` into `name` without its line feed. A line longer than
// listed_name_limit or holding a NUL byte is read to its end and reported instead of used.
list_line read_list_line(std::FILE* list, std::string& name);

// The next remote name for a multiple-file command, or nullptr when the names are used up or
// the command was stopped. With globbing on the names come from NLST of every word (on the
// other connection when `other_connection`), else they are the words as typed.
const char* expand_remote_names(int argc, const char** argv, bool other_connection);
