// The macro store, shared by macdef, the .netrc reader and the $ command.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

struct macro_entry {
    std::string name;          // at most 9 characters
    std::size_t text_start = 0;
    std::size_t text_end = 0;  // position of the NUL ending the last line; text_start - 1 (modulo the size type) for an empty macro
};

constexpr int macro_limit = 16;
constexpr std::size_t macro_name_limit = 9;   // characters of a name that count
constexpr std::size_t macro_text_size = 4096;

// The macros defined so far: their names and where their bodies lie in `text`, each line
// ended by a NUL. Filled by macdef and the .netrc reader, emptied when the primary connection
// closes.
struct macro_store {
    int count = 0;
    std::array<macro_entry, macro_limit> table{};
    std::array<char, macro_text_size> text{};
};
extern macro_store macros;

// Forgets every macro.
void clear_macros();

// Stores the next body character at `pos` (a line end as the NUL that ends the line) and
// advances `pos`; false when the text store is full.
bool store_macro_char(std::size_t& pos, int c);

// Where the body of the next macro begins in macros.text.
std::size_t macro_free_start();

// Counts a macro named `name` (at most 9 characters kept) whose body was stored in
// macros.text from `start` up to, not including, `end`: its lines in order, each ended
// by a NUL. `end` == `start` is an empty macro. The caller has checked macros.count < 16.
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
