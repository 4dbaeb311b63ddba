// The command reader: reads a line, splits it into words, finds the command and runs it.
#include "interpreter/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "interpreter/line_editor.h"
#include "state/state.h"
#include "platform/console.h"
#include "platform/exit_status.h"
#include "platform/interrupt.h"

namespace {
// Stands for "several commands start with this word"; never run.
const command_entry ambiguous_marker{nullptr, nullptr, 0, 0, 0, nullptr};

// The reader's own state, set up at start-up and by the reader's functions only.
struct reader_state {
    const command_entry* table = nullptr;            // install_command_table
    const command_entry* reads_on_entry = nullptr;   // install_command_table
    int restart_id = 0;                              // set_reader_restart
    bool last_split_overflowed = false;              // split_line
    command_host* host = nullptr;                    // set_command_host
    command_line line;                               // the line being interpreted
};
reader_state reader;
}  // namespace

const command_entry* const ambiguous_command = &ambiguous_marker;
const char* const too_many_words_message = "sorry, too many words (at most 19 on a line)\n";

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Scanning state of one split_line call.
struct scan {
    const std::string& line;
    std::size_t end;      // the line ends at its first NUL, as a C string would
    std::size_t pos = 0;
    int begun = 0;        // words begun so far, empty ones included
};

// The next word of the line into `out`; false when there is none (end of line, or a word
// made only of quotes, which ends the word list).
bool next_word(scan& s, std::string& out)
{
    out.clear();
    if (s.begun == 0 && s.pos < s.end && (s.line[s.pos] == '!' || s.line[s.pos] == '$')) {
        // A first "!" or "$" is a word of its own, even when glued to the next one.
        s.begun = 1;
        out.push_back(s.line[s.pos++]);
        return true;
    }
    while (s.pos < s.end && is_blank(s.line[s.pos])) s.pos++;
    if (s.pos >= s.end) return false;
    if (++s.begun == 2) reader.line.raw_arguments = s.line.c_str() + s.pos;
    bool quoting = false;
    for (; s.pos < s.end; s.pos++) {
        char c = s.line[s.pos];
        if (!quoting && is_blank(c)) break;
        if (c == '"') quoting = !quoting;
        else out.push_back(c);
    }
    return !out.empty();
}

// Reads the rest of an over-long line so that it is not taken as the next command.
void discard_rest_of_line() { console::discard_line(); }

[[noreturn]] void run_quit()
{
    const command_entry* quit = lookup_command("quit");
    const char* words[] = {"quit", nullptr};
    if (quit != nullptr && quit != ambiguous_command) quit->handler(1, words);
    // quit ends the program; should it ever come back, end of input still ends it.
    exit_status::finish();
}

// End of input at the prompt ends the program; at a terminal the shell's prompt then starts on
// a line of its own.
[[noreturn]] void end_of_input_at_prompt()
{
    if (reader.host->config().from_tty) {
        fputs("\n", stdout);
        fflush(stdout);
    }
    run_quit();
}

bool same_word(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// A line that carries a password or an account is kept out of the history: user with a
// password word, account, and PASS or ACCT sent by quote; also behind proxy.
bool line_carries_secret()
{
    int first = 0;
    while (first < reader.line.word_count) {
        const command_entry* c = lookup_command(reader.line.word_list[first]);
        if (c == nullptr || c == ambiguous_command) return false;
        const std::string name = c->name;
        if (name == "proxy") {
            first++;
            continue;
        }
        const int args = reader.line.word_count - first - 1;
        if (name == "user") return args >= 2;
        if (name == "account") return true;
        if (name == "quote" || name == "literal") {
            return args >= 1 && (same_word(reader.line.word_list[first + 1], "PASS") ||
                                 same_word(reader.line.word_list[first + 1], "ACCT"));
        }
        return false;
    }
    return false;
}

}  // namespace

void set_command_host(command_host* host) { reader.host = host; }

command_line& current_line() { return reader.line; }

void install_command_table(const command_entry* entries, const command_entry* reads_on)
{
    reader.table = entries;
    reader.reads_on_entry = reads_on;
}

const command_entry* installed_command_table() { return reader.table; }

void split_line()
{
    reader.line.word_count = 0;
    reader.line.raw_arguments = nullptr;
    reader.last_split_overflowed = false;
    const std::string& line = reader.line.line_buffer;
    scan s{line, std::min(line.size(), std::strlen(line.c_str()))};
    std::string word;
    while (next_word(s, word)) {
        if (reader.line.word_count == static_cast<int>(max_words)) {
            reader.last_split_overflowed = true;
            break;
        }
        reader.line.words[reader.line.word_count++] = word;
    }
    for (int i = 0; i < reader.line.word_count; i++) reader.line.word_list[i] = reader.line.words[i].c_str();
    reader.line.word_list[reader.line.word_count] = nullptr;
    if (reader.line.word_count < 2) reader.line.raw_arguments = nullptr;
}

bool split_line_overflowed() { return reader.last_split_overflowed; }

const command_entry* lookup_command(const char* word)
{
    const command_entry* found = nullptr;
    int prefix_matches = 0;
    std::size_t n = std::strlen(word);
    for (const command_entry* c = reader.table; c && c->name; c++) {
        if (std::strcmp(word, c->name) == 0) return c;
        if (std::strncmp(word, c->name, n) == 0) {
            if (prefix_matches++ == 0) found = c;
        }
    }
    if (prefix_matches > 1) return ambiguous_command;
    return prefix_matches == 1 ? found : nullptr;
}

bool lacks_connection(const command_entry* entry)
{
    return entry->needs_connection && !(reader.host != nullptr && reader.host->connected());
}

command_choice choose_command(const char* word, bool check_connection)
{
    const command_entry* c = lookup_command(word);
    if (c == ambiguous_command) return {command_check::ambiguous, nullptr};
    if (c == nullptr) return {command_check::invalid, nullptr};
    if (check_connection && lacks_connection(c)) return {command_check::not_connected, c};
    return {command_check::found, c};
}

const char* command_refusal(command_check check)
{
    switch (check) {
    case command_check::ambiguous: return "?Ambiguous command\n";
    case command_check::invalid: return "?Invalid command\n";
    case command_check::not_connected: return "Not connected.\n";
    case command_check::found: break;
    }
    return "";
}

bool run_entry(const command_entry* entry)
{
    const bool succeeded = entry->handler(reader.line.word_count, reader.line.word_list.data());
    // The exit status of a piped run is made of the outcomes of the commands run here.
    if (!succeeded) exit_status::note_failure();
    if (reader.host) reader.host->after_command();
    if (reader.host && reader.host->config().bell && entry->bell) {
        putchar('\007');
        fflush(stdout);
    }
    return succeeded;
}

namespace {

// A line the reader refuses (too long, too many words, no such command) is a failed command.
void refuse_line(const char* message)
{
    fputs(message, stdout);
    exit_status::note_failure();
}

// At a terminal with the line editor: reads a line through it. False when the reader is to
// return: an empty line (or one that starts with a NUL), or one too long (refused).
bool read_edited_line(std::string& line, remote_names::provider& remote)
{
    const int got = line_editor::read_line("ftp> ", line, line_limit, remote);
    if (got == 0) end_of_input_at_prompt();
    if (got == 2) {
        refuse_line("sorry, input line too long\n");
        return false;
    }
    return !line.empty() && line[0] != '\0';
}

// Without the line editor: reads a line from standard input (the prompt shown at a terminal)
// and takes its newline off. False when the reader is to return: an empty line (or one that
// starts with a NUL), or one too long (refused, and its rest read and dropped).
bool read_plain_line(std::string& line)
{
    if (reader.host->config().from_tty) {
        fputs("ftp> ", stdout);
        fflush(stdout);
    }
    if (console::read_line(line, line_limit) <= 0) end_of_input_at_prompt();
    if (line[0] == '\0') return false;
    if (line.back() == '\n') {
        line.pop_back();
        return !line.empty();
    }
    if (line.size() == line_limit) {
        refuse_line("sorry, input line too long\n");
        discard_rest_of_line();
        return false;
    }
    return true;
}

// The command a split line asks for, or nullptr when there is none to run: no words, too
// many words or a refused command (the last two said and counted as failures).
const command_entry* command_of_line()
{
    if (split_line_overflowed()) {
        if (reader.host) reader.host->line_refused();
        refuse_line(too_many_words_message);
        return nullptr;
    }
    if (reader.line.word_count == 0) return nullptr;
    const command_choice choice = choose_command(reader.line.word_list[0], true);
    if (choice.check != command_check::found) {
        refuse_line(command_refusal(choice.check));
        return nullptr;
    }
    return choice.entry;
}

}  // namespace

void read_commands(bool after_restart)
{
    if (!after_restart) {
        fputs("\n", stdout);
        fflush(stdout);
    }
    for (;;) {
        std::string line;
        const bool editing = reader.host->config().from_tty && line_editor::start();
        if (!(editing ? read_edited_line(line, *reader.host) : read_plain_line(line))) return;
        reader.line.line_buffer = line;
        split_line();
        if (editing && !split_line_overflowed() && !line_carries_secret()) line_editor::remember(line);
        const command_entry* entry = command_of_line();
        if (entry == nullptr) continue;
        run_entry(entry);
        if (entry != reader.reads_on_entry) return;
    }
}

bool prompt_for_arguments(int& argc, const char**& argv, const char* what)
{
    if (reader.line.line_buffer.size() >= line_limit - 2) {
        fputs("sorry, arguments too long\n", stdout);
        reader_interrupt();   // the command is abandoned: a failure
    }
    printf("(%s) ", what);
    fflush(stdout);
    reader.line.line_buffer.push_back(' ');
    std::string answer;
    if (console::read_line(answer, line_limit - reader.line.line_buffer.size()) <= 0) {
        // Nothing came (end of input): the command that asked never runs, so it failed.
        reader_interrupt();
    }
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    reader.line.line_buffer += answer;
    int before = argc;
    // A handler run through proxy sees the words from its own name on: keep that offset, so
    // that the words typed here reach it and not the words of the proxy command.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < reader.line.word_list.size(); i++)
        if (argv == reader.line.word_list.data() + i) offset = i;
    split_line();
    if (split_line_overflowed()) {
        fputs(too_many_words_message, stdout);
        reader_interrupt();
    }
    if (static_cast<std::size_t>(reader.line.word_count) <= offset) offset = 0;
    argc = reader.line.word_count - static_cast<int>(offset);
    argv = reader.line.word_list.data() + offset;
    return argc > before;
}

void set_reader_restart(int scope_id) { reader.restart_id = scope_id; }

void reader_interrupt()
{
    fflush(stdout);
    throw interrupts::interrupt_jump{reader.restart_id};
}
