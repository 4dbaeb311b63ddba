// The command reader: line input, splitting into words, command lookup, argument prompts.
#pragma once

#include "interpreter/command_table.h"

// One pass of the command reader; `after_restart` false prints "\n" first (after a jump back).
void read_commands(bool after_restart);

// Splits client.line_buffer into client.word_count / word_list and sets raw_arguments.
void split_line();

// The entry named by `word` (exact match wins, else a unique prefix), nullptr when none,
// or ambiguous_command when several entries start with it.
extern const command_entry* const ambiguous_command;
const command_entry* lookup_command(const char* word);

// Asks "(what) " for more words, appends the answer to the line and splits it again; sets
// argc/argv to the new word list. Returns true when the word count grew. Gives up the
// command (reader_interrupt) when the line is full or at end of input.
bool prompt_for_arguments(int& argc, const char**& argv, const char* what);

// Abandons the current command and returns to the command reader's restart point.
[[noreturn]] void reader_interrupt();

// Prints "ftp: %s\n" on standard error and exits with status 1.
[[noreturn]] void fatal_exit(const char* message);
