// Local wildcard expansion: "*", "?", "[...]" classes, "{a,b}" alternatives and a leading "~".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Expands one word into local file names, sorted (each brace alternative among itself).
// Returns true when a list came back in `names`; false when there is none: either a pattern
// that matched nothing (`error` empty) or a failure. `error` holds the text of the last
// problem met ("Pathname too long", "Arguments too long", "Bad directory components", ...),
// also when some names came back; callers print it and drop the names. Once the list is
// full ("Arguments too long") the expansion stops.
// A word without special characters comes back unchanged, without looking at the disk.
bool expand_wildcards(const std::string& pattern, std::vector<std::string>& names, std::string& error);

// Directories read by expansion since the program started; lets tests bound the work done.
std::size_t wildcard_directory_reads();
