// The macdef command, which fills the macro store from the console, and the $ command, which
// runs a macro with its arguments substituted.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/handlers.h"
#include "commands/program.h"
#include "interpreter/macros.h"
#include "interpreter/reader.h"
#include "platform/console.h"
#include "state/state.h"

namespace {

constexpr std::size_t macdef_name_limit = 8;

// The running $ commands, owned by this file: how many run inside each other, and whether
// the innermost one hit the depth limit, which abandons every macro of the chain.
struct macro_run_state {
    int depth = 0;
    bool abandon = false;
};
macro_run_state macro_run;

// Keeps the depth right on every way out, an interrupt jump included.
struct depth_guard {
    depth_guard() { macro_run.depth++; }
    ~depth_guard()
    {
        if (--macro_run.depth == 0) macro_run.abandon = false;
    }
};

// Throws away input up to an empty line or the end of input; `at_line_start` tells whether
// the last character taken was a line end.
void discard_macro_body(bool at_line_start)
{
    for (;;) {
        int c = console::read_char();
        if (c < 0) return;
        if (c == '\n') {
            if (at_line_start) return;
            at_line_start = true;
        } else {
            at_line_start = false;
        }
    }
}

// Runs one expanded macro line the way the command reader would; false when its command
// failed (a line refused here is said, and is no failure of the macro).
bool run_macro_line(const std::string& line)
{
    current_line().line_buffer = line;
    split_line();
    if (split_line_overflowed()) {
        fputs(too_many_words_message, stdout);
        live().reply_code = reply_none;
        return true;
    }
    if (current_line().word_count == 0) return true;
    const command_choice choice = choose_command(current_line().word_list[0], true);
    if (choice.check != command_check::found) {
        fputs(command_refusal(choice.check), stdout);
        live().reply_code = reply_none;
        return true;
    }
    if (config().verbose) printf("%s\n", current_line().line_buffer.c_str());
    return run_entry(choice.entry);
}

// Puts the $ command line back, so that line_buffer and the word list hold it again.
void restore_command_line(const std::string& saved)
{
    current_line().line_buffer = saved;
    split_line();
}

}  // namespace

bool define_macro(int argc, const char** argv)
{
    if (macros.count == macro_limit) {
        printf("Limit of 16 macros have already been defined\n");
        live().reply_code = reply_none;
        return true;
    }
    if (argc < 2) prompt_for_arguments(argc, argv, "macro name");
    if (argc < 2) {
        printf("Usage: %s macro_name\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    if (config().prompting) printf("Enter macro line by line, terminating it with a null line\n");
    std::string name(argv[1], std::min(std::strlen(argv[1]), macdef_name_limit));
    std::size_t start = macro_free_start();
    std::size_t pos = start;
    bool after_line_end = false;
    while (pos < macro_text_size) {
        int c = console::read_char();
        if (c < 0) {
            printf("macdef:end of file encountered\n");
            live().reply_code = reply_none;
            return true;
        }
        if (c == '\n') {
            if (pos == start) {
                add_macro(name, start, start);
                live().reply_code = 0;
                return true;
            }
            if (after_line_end) {
                add_macro(name, start, pos);
                live().reply_code = 0;
                return true;
            }
            macros.text[pos++] = '\0';
            after_line_end = true;
        } else {
            macros.text[pos++] = static_cast<char>(c);
            after_line_end = false;
        }
    }
    discard_macro_body(after_line_end);
    printf("Macro not defined - 4k buffer exceeded\n");
    live().reply_code = reply_none;
    return true;
}

bool run_macro(int argc, const char** argv)
{
    if (argc < 2) prompt_for_arguments(argc, argv, "macro name");
    if (argc < 2) {
        printf("Usage: %s macro_name.\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    int index = find_macro(argv[1]);
    if (index < 0) {
        printf("'%s' macro not found.\n", argv[1]);
        live().reply_code = reply_none;
        return true;
    }
    if (macro_run.depth >= macro_depth_limit) {
        printf("Macro '%s' not run: macros nested more than %d deep.\n", argv[1], macro_depth_limit);
        live().reply_code = reply_none;
        macro_run.abandon = true;
        return true;
    }
    depth_guard depth;
    // The words of the $ command are kept apart: every macro line overwrites the word list.
    std::vector<std::string> words(argv, argv + argc);
    std::string saved_line(current_line().line_buffer, 0, std::min(current_line().line_buffer.size(), line_limit));
    const macro_entry& m = macros.table[index];
    std::size_t begin = m.text_start;
    std::size_t end = std::min(begin + (m.text_end + 1 - m.text_start), macro_text_size);
    std::size_t loop_index = 2;
    bool loop_used = false;
    bool succeeded = true;
    do {
        for (std::size_t pos = begin; pos < end && !macro_run.abandon;) {
            const char* text = &macros.text[pos];
            std::string line(text, strnlen(text, end - pos));
            pos += line.size() + 1;
            const char* p = line.c_str();
            while (*p && std::isspace(static_cast<unsigned char>(*p))) p++;
            if (!run_macro_line(expand_macro_line(p, words, loop_index, loop_used, line_limit))) succeeded = false;
            restore_command_line(saved_line);
        }
    } while (loop_used && !macro_run.abandon && ++loop_index < words.size());
    return succeeded;
}
