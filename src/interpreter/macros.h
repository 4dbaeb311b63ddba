// The macro store, shared by macdef, the .netrc reader and the $ command.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Where the body of the next macro begins in client.macro_text.
std::size_t macro_free_start();

// Counts a macro named `name` (at most 9 characters kept) whose body was stored in
// client.macro_text from `start` up to, not including, `end`: its lines in order, each ended
// by a NUL. `end` == `start` is an empty macro. The caller has checked macro_count < 16.
void add_macro(const std::string& name, std::size_t start, std::size_t end);

// The first macro whose name equals `name` in its first 9 characters, or -1.
int find_macro(const char* name);

// Expands one macro line: "\c" gives c, "$n" word n+1 of `words` when there are that many
// arguments, "$i" the word at `loop_index` (and sets `loop_used`), any other "$" stays.
// The result holds at most `limit` characters; an argument that does not fit is left out.
std::string expand_macro_line(const char* line, const std::vector<std::string>& words,
                              std::size_t loop_index, bool& loop_used, std::size_t limit);

// Macros that run macros stop at this depth with a message, instead of exhausting the stack.
constexpr int macro_depth_limit = 16;
