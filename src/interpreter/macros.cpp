// The macro store and the expansion of one macro line.
#include "interpreter/macros.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "state/state.h"


macro_store macros;

// Only the count is reset; old bodies stay in the text until macro_free_start, back at 0, lets new
// ones overwrite them.
void clear_macros() { macros.count = 0; }

bool store_macro_char(std::size_t& pos, int c)
{
    if (pos >= macro_text_size) return false;
    macros.text[pos++] = c == '\n' ? '\0' : static_cast<char>(c);
    return true;
}

// A last body ending at 5 makes the next one begin at 6; an empty macro added at 6 also has end 5,
// so 6 is given out again.
std::size_t macro_free_start()
{
    // text_end is the last NUL of the body, one before text_start for an empty body.
    return macros.count == 0 ? 0 : macros.table[macros.count - 1].text_end + 1;
}

void add_macro(const std::string& name, std::size_t start, std::size_t end)
{
    macro_entry& m = macros.table[macros.count];
    assign_limited(m.name, name, macro_name_limit);
    m.text_start = start;
    m.text_end = end - 1;  // wraps for an empty body at 0; macro_free_start() undoes it
    macros.count++;
}

int find_macro(const char* name)
{
    for (int i = 0; i < macros.count; i++)
        if (std::strncmp(macros.table[i].name.c_str(), name, macro_name_limit) == 0) return i;
    return -1;
}

std::string expand_macro_line(const char* line, const std::vector<std::string>& words,
                              std::size_t loop_index, bool& loop_used, std::size_t limit)
{
    std::string out;
    auto put = [&](char c) {
        if (out.size() < limit) out.push_back(c);
    };
    auto insert = [&](const std::string& word) {
        if (out.size() + word.size() <= limit) out += word;
    };
    // The first two words are not arguments: of four words two count, so $1 gives words[2] and $3
    // gives nothing.
    std::size_t arguments = words.size() >= 2 ? words.size() - 2 : 0;
    const char* p = line;
    while (*p) {
        if (*p == '\\') {
            p++;
            if (*p) put(*p++);
        } else if (*p == '$' && std::isdigit(static_cast<unsigned char>(p[1]))) {
            p++;
            std::size_t n = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                // The number stops growing above max_words while its digits are still consumed, so
                // a very long one cannot wrap round to a small valid one.
                if (n <= max_words) n = n * 10 + static_cast<std::size_t>(*p - '0');
                p++;
            }
            if (n <= arguments) insert(words[n + 1]);
        } else if (*p == '$' && p[1] == 'i') {
            p += 2;
            // Set even when the index is past the last word, and not cleared anywhere here, so the
            // caller must start it at false.
            loop_used = true;
            if (loop_index < words.size()) insert(words[loop_index]);
        } else {
            put(*p++);
        }
    }
    return out;
}

