// Tab completion of a command line: which word is being typed and what it is (a command, a
// local name, a remote name), and the text that completes it in the form the reader splits
// back into the same word.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace completion {

enum class word_kind { none, command, local, remote };

// The word the cursor ends: where it starts in the line (in bytes), its text without quotes,
// whether a quote is open in it, what the command expects there, and whether that is a
// directory (cd, lcd, mkdir, rmdir).
struct word_at_cursor {
    std::size_t start = 0;
    std::string text;
    bool quoted = false;
    word_kind kind = word_kind::none;
    bool directory = false;
};

// Looks at the line up to the cursor. The kind follows from the command word, looked up as
// the reader does (unique prefixes), and the position of the word after it.
word_at_cursor analyse(const std::string& before_cursor);

// What a Tab does: the text that replaces the word (from its start to the cursor), and the
// candidates when more than one remains. A name ending in "/" is a directory and gets no
// blank after it. Names that the reader could not take back (with a quote or a line end in
// them) are left out.
struct edit {
    bool changed = false;           // replacement differs from what is typed
    std::string replacement;
    std::vector<std::string> matches;
};
edit complete(const word_at_cursor& word, const std::vector<std::string>& candidates);

// A word split at its last "/": the directory part with that "/" (empty: the working
// directory) and the name being typed in it.
struct path_parts {
    std::string directory;
    std::string name;
};
path_parts split_path(const std::string& text);

// The candidates for a local word: the entries of its directory part whose names begin with
// the rest, directories with a "/" after them, only those when `directories_only`; hidden
// names only when asked for by a dot.
std::vector<std::string> local_candidates(const std::string& prefix, bool directories_only = false);

// The candidates for a remote word in `directory` (a split_path directory part) from the
// names a listing of it gave, which a server may give with the directory in front or
// without: each is put after the directory part as typed. Names of the working directory
// are offered as listed. The type of a remote name is not known, so a directory is not told
// from a file.
std::vector<std::string> remote_candidates(const std::string& directory, const std::vector<std::string>& listed);

// The command names of the installed table.
std::vector<std::string> command_candidates();

}  // namespace completion
