// The servers named on the command line as URLs or "user@host:port" forms: open each, go to
// its directory or fetch its file.
#pragma once

#include "local/url.h"

// How a target of the command line ended.
enum class target_end {
    at_prompt,   // connected (or not) with nothing to fetch: the prompt follows
    fetched,     // a file was asked for; the connection is closed again
};

// Opens `t` and, for a URL with a path, changes to its directory or fetches its file into
// `output` (null: the file's own name in the current directory; "-": standard output).
// `ok` says whether every step succeeded.
target_end run_host_target(const host_target& t, const char* output, bool& ok);
