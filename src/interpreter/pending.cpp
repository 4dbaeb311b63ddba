// Placeholders for what is not built yet; each is replaced by the real routine.
#include <cstdio>
#include <cstdlib>

#include "commands/handlers.h"
#include "interpreter/reader.h"
#include "interpreter/state.h"

void command_not_built(const char* word)
{
    printf("%s: not available yet\n", word);
    // The handlers return nothing, so the failure is recorded in the reply code.
    client.reply_code = -1;
}

// The handlers from here to cmd_verbose ignore the count and use argv[0] alone, which must be a
// valid string even when no arguments were typed.
void cmd_help(int, const char** argv) { command_not_built(argv[0]); }
void run_macro(int, const char** argv) { command_not_built(argv[0]); }
void define_macro(int, const char** argv) { command_not_built(argv[0]); }
void cmd_bell(int, const char** argv) { command_not_built(argv[0]); }
void cmd_case(int, const char** argv) { command_not_built(argv[0]); }
void cmd_cr(int, const char** argv) { command_not_built(argv[0]); }
void cmd_debug(int, const char** argv) { command_not_built(argv[0]); }
void cmd_glob(int, const char** argv) { command_not_built(argv[0]); }
void cmd_hash(int, const char** argv) { command_not_built(argv[0]); }
void cmd_passive(int, const char** argv) { command_not_built(argv[0]); }
void cmd_prompt(int, const char** argv) { command_not_built(argv[0]); }
void cmd_sendport(int, const char** argv) { command_not_built(argv[0]); }
void cmd_runique(int, const char** argv) { command_not_built(argv[0]); }
void cmd_sunique(int, const char** argv) { command_not_built(argv[0]); }
void cmd_status(int, const char** argv) { command_not_built(argv[0]); }
void cmd_trace(int, const char** argv) { command_not_built(argv[0]); }
void cmd_verbose(int, const char** argv) { command_not_built(argv[0]); }

// Does nothing, so the live connection stays as it is whichever side is asked for.
void switch_connection(int) {}
void read_commands(bool) { fatal_exit("the command reader is not available yet"); }
void split_line() {}
const command_entry* const ambiguous_command = &command_table[command_count];
// Null means no such command, so every word is unknown here and ambiguous_command is never
// returned.
const command_entry* lookup_command(const char*) { return nullptr; }
// False, with argc and argv untouched, tells the caller that no words were added.
bool prompt_for_arguments(int&, const char**&, const char*) { return false; }
void reader_interrupt() { fatal_exit("interrupted"); }
void fatal_exit(const char* message)
{
    fprintf(stderr, "ftp: %s\n", message);
    // Flushes the open streams and does not return, so read_commands and reader_interrupt end the
    // process with status 1.
    exit(1);
}
