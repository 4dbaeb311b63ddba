/*
 * Turns the line up to the cursor into a completion in three steps. The analysis splits the text
 * and uses the reader's command table to decide what kind of name the last word is; the caller
 * then collects candidates of that kind; the final step filters them and builds the replacement
 * text. Candidates carry the directory part as typed, because they are matched against the whole
 * word. The only shared state is the installed command table, so it must be in place before
 * command words can be recognised.
 */
#include "interpreter/completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "interpreter/command_table.h"
#include "interpreter/reader.h"
#include "interpreter/remote_names.h"

namespace completion {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What each argument of a command names, by its position (1 = the first argument); the last
// letter stands for every further one. r remote, l local, c command, - nothing; R and L a
// remote and a local directory.
struct argument_rule {
    const char* command;
    const char* kinds;
};
const argument_rule rules[] = {
    {"get", "rl-"}, {"recv", "rl-"}, {"reget", "rl-"}, {"newer", "rl-"},
    {"put", "lr-"}, {"send", "lr-"}, {"append", "lr-"},
    {"ls", "rl-"}, {"dir", "rl-"}, {"nlist", "rl-"},
    {"mget", "r"}, {"mdelete", "r"}, {"mls", "r"}, {"mdir", "r"}, {"mput", "l"},
    {"delete", "r-"}, {"cd", "R-"}, {"rmdir", "R-"}, {"mkdir", "R-"}, {"size", "r-"},
    {"modtime", "r-"}, {"chmod", "-r-"}, {"rename", "rr-"},
    {"lcd", "L-"}, {"help", "c"}, {"?", "c"},
};

// `words` holds the finished words before the cursor and `index` is their count, so `first` stays
// below `index` whenever words[first] is read. Each "proxy" moves `first` on by one: after "proxy
// " the next word is again a command.
word_kind kind_for(const std::vector<std::string>& words, std::size_t index, bool& directory)
{
    directory = false;
    std::size_t first = 0;
    for (;;) {
        if (index == first) return word_kind::command;
        const command_entry* entry = lookup_command(words[first].c_str());
        if (entry == nullptr || entry == ambiguous_command) return word_kind::none;
        // proxy takes a command and its arguments after it.
        if (std::strcmp(entry->name, "proxy") == 0) {
            first++;
            continue;
        }
        // The comparison uses the full name from the table, so an abbreviation the lookup accepts
        // finds the same rule.
        for (const argument_rule& r : rules) {
            if (std::strcmp(entry->name, r.command) != 0) continue;
            const std::size_t n = std::strlen(r.kinds);
            // The position is capped at the last letter. The third argument of get has index 3,
            // giving min(3, 3) - 1 = 2, the "-"; the second of mget gives min(2, 1) - 1 = 0, still
            // "r".
            const char k = r.kinds[std::min(index - first, n) - 1];
            directory = k == 'R' || k == 'L';
            if (k == 'r' || k == 'R') return word_kind::remote;
            if (k == 'l' || k == 'L') return word_kind::local;
            if (k == 'c') return word_kind::command;
            return word_kind::none;
        }
        return word_kind::none;
    }
}

std::string common_prefix(const std::vector<std::string>& names)
{
    if (names.empty()) return "";
    std::string p = names[0];
    for (const std::string& n : names) {
        std::size_t i = 0;
        while (i < p.size() && i < n.size() && p[i] == n[i]) i++;
        // The prefix can only shrink: "readme" and "readable" leave "read".
        p.resize(i);
    }
    return p;
}

}  // namespace

word_at_cursor analyse(const std::string& line)
{
    // The same splitting as the reader's: blanks end a word outside quotes; a first "!" or
    // "$" is a word of its own.
    std::vector<std::string> words;
    word_at_cursor w;
    std::size_t pos = 0;
    std::string current;
    bool in_word = false;
    bool quoting = false;
    if (!line.empty() && (line[0] == '!' || line[0] == '$')) {
        words.emplace_back(1, line[0]);
        pos = 1;
    }
    for (; pos < line.size(); pos++) {
        const char c = line[pos];
        if (!quoting && is_blank(c)) {
            if (in_word) words.push_back(current);
            current.clear();
            in_word = false;
            continue;
        }
        if (!in_word) {
            in_word = true;
            // An opening quote counts as the start, so the replacement covers it and can put its
            // own quote there.
            w.start = pos;
        }
        if (c == '"') quoting = !quoting;
        else current.push_back(c);
    }
    // After a blank or on an empty line nothing is typed yet, so the replacement is inserted at
    // the cursor.
    if (!in_word) w.start = line.size();
    w.text = current;
    w.quoted = quoting;
    w.kind = kind_for(words, words.size(), w.directory);
    return w;
}

edit complete(const word_at_cursor& word, const std::vector<std::string>& candidates)
{
    edit e;
    for (const std::string& c : candidates) {
        // A candidate shorter than the typed text compares unequal and drops out too.
        if (c.compare(0, word.text.size(), word.text) != 0) continue;
        if (c.find_first_of("\"\r\n") != std::string::npos) continue;
        e.matches.push_back(c);
    }
    // Sorting comes first because std::unique removes only neighbouring duplicates; a name listed
    // twice must still count as a single match.
    std::sort(e.matches.begin(), e.matches.end());
    e.matches.erase(std::unique(e.matches.begin(), e.matches.end()), e.matches.end());
    if (e.matches.empty()) return e;
    const std::string text = common_prefix(e.matches);
    const bool unique = e.matches.size() == 1;
    const bool quote = word.quoted || text.find_first_of(" \t") != std::string::npos;
    std::string r;
    if (quote) r.push_back('"');
    r += text;
    // Only a finished name is closed. A single match "my file" becomes "my file" in quotes plus a
    // blank, while a directory or a shared prefix keeps its quote open so that typing continues
    // inside the word.
    if (unique && (text.empty() || text.back() != '/')) {
        if (quote) r.push_back('"');
        r.push_back(' ');
    }
    e.replacement = r;
    // What is typed now, as typed: compare the words, not the quoting.
    e.changed = text != word.text || unique;
    // With one match there is nothing to list; the replacement already holds it.
    if (unique) e.matches.clear();
    return e;
}

path_parts split_path(const std::string& text)
{
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return {"", text};
    // The two parts joined give the text back: "a/b" splits into "a/" and "b", "/etc" into "/" and
    // "etc".
    return {text.substr(0, slash + 1), text.substr(slash + 1)};
}

std::vector<std::string> local_candidates(const std::string& prefix, bool directories_only)
{
    std::vector<std::string> out;
    const path_parts parts = split_path(prefix);
    const std::string& dir = parts.directory;
    const std::string& base = parts.name;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return out;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && (base.empty() || base[0] != '.')) continue;
        if (name.compare(0, base.size(), base) != 0) continue;
        struct stat st;
        const std::string full = dir + name;
        // stat follows links, so a link to a directory counts as one. An entry that cannot be
        // examined is treated as a plain file.
        const bool is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (directories_only && !is_dir) continue;
        out.push_back(full + (is_dir ? "/" : ""));
    }
    closedir(d);
    return out;
}

std::vector<std::string> remote_candidates(const std::string& directory, const std::vector<std::string>& listed)
{
    if (directory.empty()) return listed;
    // A file named as a directory is listed as itself: there is nothing in it.
    if (listed.size() == 1 && listed[0] == remote_names::listing_argument(directory)) return {};
    std::vector<std::string> out;
    out.reserve(listed.size());
    for (const std::string& entry : listed) {
        // A name alone has no "/"; one with the directory in front is cut after its last "/"
        // (a "/" that ends it marks a directory and is kept).
        const bool marked = entry.size() > 1 && entry.back() == '/';
        // The ending "/" is taken off before the search, which would otherwise find it and leave
        // an empty name. For directory "pub/", the entry "pub/src/" is reduced to "src" and
        // offered as "pub/src/".
        const std::string bare = marked ? entry.substr(0, entry.size() - 1) : entry;
        const std::size_t slash = bare.rfind('/');
        const std::string name = slash == std::string::npos ? bare : bare.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") continue;
        out.push_back(directory + name + (marked ? "/" : ""));
    }
    return out;
}

std::vector<std::string> command_candidates()
{
    std::vector<std::string> out;
    // The table ends at an entry with a null name; with no table installed the result is empty.
    for (const command_entry* c = installed_command_table(); c && c->name; c++) out.push_back(c->name);
    return out;
}

}  // namespace completion
