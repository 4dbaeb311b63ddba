// The name mappings with their tables given explicitly, so they can be used and tried
// without the client state. The commands' versions (local_names.h) read the live connection.
#pragma once

#include <string>

// The longest name a mapping hands out; a template that would produce more is refused.
constexpr std::size_t mapped_name_limit = 259;

// Lowers A-Z when the name has no lowercase letter; `replaced` tells whether a copy was made.
std::string case_map(const std::string& name, bool* replaced = nullptr);

// Replaces each character found in `in` by the one at the same place in `out`, or drops it
// when `out` is shorter.
std::string translate_with(const std::string& name, const std::string& in, const std::string& out);

// Matches `name` against the input template `in` and builds the result from `out`. Returns
// the name itself (replaced false) when the result is empty, the output template has an
// unclosed bracket, or the result would exceed mapped_name_limit (both print why).
std::string map_with_templates(const std::string& name, const std::string& in,
                               const std::string& out, bool* replaced = nullptr);

// Splits the unsplit arguments of nmap into the two templates: the input template ends at
// the first blank or tab, the output template is everything after the blanks that follow.
// With `skip_first_word` the text starts at the command word itself, which is passed over.
void split_nmap_arguments(const char* raw, bool skip_first_word, std::string& in, std::string& out);
