// The command reader: line input, splitting into words, command lookup, argument prompts.
#pragma once

#include <array>
#include <string>

#include "interpreter/command_table.h"
#include "interpreter/remote_names.h"
#include "state/state.h"

// What the reader needs of the program that runs it, which commands/ implements and hands
// over at start-up (set_command_host): the settings, whether the session that commands go
// to is connected, and, at a terminal, the remote names that Tab completes (the provider).
class command_host : public remote_names::provider {
public:
    virtual const settings& config() const = 0;
    virtual bool connected() const = 0;
    // A line was refused before any command was sent: the live session's reply code says so.
    virtual void line_refused() = 0;
    // After each command the reader ran.
    virtual void after_command() = 0;
};
void set_command_host(command_host* host);

// The command line being interpreted, owned by the reader: the line, its words and the
// arguments from the second word on.
struct command_line {
    std::string line_buffer;          // at most 199 characters
    int word_count = 0;
    std::array<std::string, max_words> words;   // storage of the words of the line
    std::array<const char*, max_words + 1> word_list{};  // the words, then a null
    const char* raw_arguments = nullptr;        // into line_buffer, from the second word; or null
};
command_line& current_line();

// One pass of the command reader; `after_restart` false prints "\n" first (after a jump back).
void read_commands(bool after_restart);

// Splits line_buffer into word_count / word_list and sets raw_arguments.
// At most 19 words are kept; split_line_overflowed() tells whether the line had more.
void split_line();
bool split_line_overflowed();

// Printed (and the line refused) when a line has more words than the word list holds.
extern const char* const too_many_words_message;

// The entry named by `word` (exact match wins, else a unique prefix), nullptr when none,
// or ambiguous_command when several entries start with it.
extern const command_entry* const ambiguous_command;
const command_entry* lookup_command(const char* word);

// Finding the command a line names, with the checks every caller makes before running it.
enum class command_check { found, ambiguous, invalid, not_connected };
struct command_choice {
    command_check check;
    const command_entry* entry;   // the entry for `found` and `not_connected`, else null
};

// Looks `word` up; with `check_connection`, an entry that needs a connection while the live
// one is not connected comes back as not_connected. Prints nothing: each caller has its own
// wording and reply code for a refusal.
command_choice choose_command(const char* word, bool check_connection);

// True when `entry` needs a connection and the live one is not connected.
bool lacks_connection(const command_entry* entry);

// The reader's refusal text for a check other than `found` ("?Ambiguous command\n", ...).
const char* command_refusal(command_check check);

// Runs the handler of `entry` with the current word list, counts a failure of it for the exit
// status, and rings the bell when both the `bell` toggle and the entry ask for it. The
// handler's outcome.
bool run_entry(const command_entry* entry);

// Asks "(what) " for more words, appends the answer to the line and splits it again; sets
// argc/argv to the new word list. Returns true when the word count grew. Gives up the
// command (reader_interrupt) when the line is full or at end of input.
bool prompt_for_arguments(int& argc, const char**& argv, const char* what);

// The jump scope that reader_interrupt() aims at (the command reader's restart point; during
// the first connection from the command line, the start-up's). 0 when none is open.
void set_reader_restart(int scope_id);

// Abandons the current command and returns to the command reader's restart point.
[[noreturn]] void reader_interrupt();

