// The terminal front end of the command reader: line editing, a history kept across runs and
// Tab completion. Used only when standard input and output are terminals of a known type
// (TERM set and not "dumb"); piped input goes through the plain reader.
#pragma once

#include <cstddef>
#include <string>

#include "interpreter/remote_names.h"

namespace line_editor {

// Sets the editor up on first use; false when it cannot be (not a terminal).
bool start();

// Reads one command line after `prompt` into `line`, without its line end. Returns 1 with a
// line, 0 at end of input, 2 when the line was longer than `limit` characters allow (nothing
// of it is kept). An interrupt typed meanwhile is taken after the terminal is restored. A Tab
// in a remote name completes from the names `remote` lists.
int read_line(const char* prompt, std::string& line, std::size_t limit, remote_names::provider& remote);

// Adds a line to the history and saves the history file.
void remember(const std::string& line);

}  // namespace line_editor
