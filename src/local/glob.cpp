// Local wildcard expansion in the manner of a command shell.
//
// A word is walked component by component: plain characters go into a path buffer, a
// component with "*", "?" or "[" is matched against the entries of the directory named by
// the buffer, and "{a,b}" expands each alternative in turn. Matching an entry only decides
// whether it matches and what is left to expand below it, so each directory is entered once
// per place in the pattern and each name is listed once; "." and ".." are never entered.
// Limits: 10239 characters of path, 6825 names, less than 40956 bytes of names (each name's
// length plus one); once a name does not fit, nothing more is read. A walk that has read
// 100,000 directories stops (alternatives times a directory loop can grow without end), and
// an interrupt stops it at any directory. Brace groups multiply (ten "{,,,,}" make ten million
// words), so an expansion stops after 1,000,000 words made from braces and after 10,000,000
// alternatives tried against directory entries, and an interrupt stops it at any alternative.
#include "local/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/interrupt.h"
#include "platform/system.h"

namespace {

constexpr std::size_t path_limit = 10239;
constexpr std::size_t name_count_limit = 6825;
constexpr std::size_t name_space_limit = 40956;
constexpr std::size_t brace_work_limit = 10241;
constexpr std::size_t directory_read_limit = 100000;
// A word made from braces becomes a name (the list holds 6825), a directory read (bounded
// above) or, below a matched directory, a stat that finds nothing. The words below each
// matched directory add up ("*/{a,b,c}{d,e,f}" makes 12 in each), so the bound is wide; a
// stat takes some 0.5 us, so a runaway expansion still stops within about half a second.
constexpr std::size_t brace_word_limit = 1000000;
// Matching tries a group after a "*" at every position of a name: "*{.c,.h}" tries 42
// alternatives on a name of 20 characters, 4.2 million in a directory of 100,000 such names.
// A try costs some 50 ns, so the bound stops a runaway match within about half a second.
constexpr std::size_t brace_try_limit = 10000000;
constexpr const char* too_many_alternatives = "Too many brace alternatives";

// The directories opened by expansions so far, owned by this file; read only through
// wildcard_directory_reads.
std::size_t directory_reads = 0;

bool is_special(char c) { return c != '\0' && std::strchr("`{[*?", c) != nullptr; }

bool is_user_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// From the "[" at text[i], to the "]" that closes the class, or to the last character
// before `end` when none does.
std::size_t skip_class(const std::string& text, std::size_t i, std::size_t end)
{
    while (i + 1 < end && text[i + 1] != ']') i++;
    if (i + 1 < end) i++;
    return i;
}

// The "}" that closes the "{" at text[open] (nested braces count, classes are skipped), or
// npos when there is none.
std::size_t closing_brace(const std::string& text, std::size_t open)
{
    int depth = 0;
    for (std::size_t i = open + 1; i < text.size(); i++) {
        const char c = text[i];
        if (c == '{') {
            depth++;
        } else if (c == '}') {
            if (depth == 0) return i;
            depth--;
        } else if (c == '[') {
            i = skip_class(text, i, text.size());
        }
    }
    return std::string::npos;
}

// A "{...}" group taken apart: what precedes it in its component, each alternative (start
// and length in the text), and what follows the "}" (later components included).
struct brace_group {
    std::string prefix;
    std::vector<std::pair<std::size_t, std::size_t>> alternatives;
    std::string rest;
};

// Splits the first "{" at or after `start` at each "," that is neither nested in inner
// braces nor inside a class. Without a closing brace the last alternative is dropped.
brace_group split_braces(const std::string& text, std::size_t start)
{
    brace_group group;
    const std::size_t open = text.find('{', start);
    group.prefix = text.substr(start, open - start);
    const std::size_t close = closing_brace(text, open);
    const bool closed = close != std::string::npos;
    const std::size_t end = closed ? close : text.size();
    if (closed) group.rest = text.substr(close + 1);

    std::size_t alternative = open + 1;
    int depth = 0;
    for (std::size_t i = open + 1; i < end; i++) {
        const char c = text[i];
        if (c == '{') {
            depth++;
        } else if (c == '}') {
            if (depth > 0) depth--;
        } else if (c == '[') {
            i = skip_class(text, i, end);
        } else if (c == ',' && depth == 0) {
            group.alternatives.emplace_back(alternative, i - alternative);
            alternative = i + 1;
        }
    }
    if (closed) group.alternatives.emplace_back(alternative, end - alternative);
    return group;
}

// Matches one character `sc` (0 at the end of the name) against the class whose members
// start at p[pi]; leaves pi after the class. A class that is never closed still matches
// when a member did.
bool match_class(const std::string& p, std::size_t& pi, unsigned char sc)
{
    bool ok = false;
    int previous = -1;        // the member before a "-", for ranges
    bool first = true;
    while (pi < p.size()) {
        const unsigned char cc = static_cast<unsigned char>(p[pi++]);
        if (cc == ']' && !first) break;
        if (cc == '-' && previous >= 0 && pi < p.size() && p[pi] != ']') {
            const unsigned char high = static_cast<unsigned char>(p[pi++]);
            if (previous <= sc && sc <= high) ok = true;
            previous = -1;
        } else {
            previous = cc;
            if (sc == cc) ok = true;
        }
        first = false;
    }
    return ok;
}

// What matching one directory entry against the rest of a pattern found: whether the
// pattern ends with the entry's name, and the texts to expand below the entry (when it is a
// directory) where a "/" follows the name; an empty text stands for the directory itself.
struct entry_match {
    bool whole = false;
    std::vector<std::string> below;
};

// Matches one name against a pattern. Each way of matching is tried once: a run of "*"
// counts as one, and a "*" is not retried from a name position it has already been tried
// from, so the work stays polynomial. Reaching a "/" at the end of the name records the
// rest of the pattern (once) instead of descending there and then.
class name_matcher {
public:
    name_matcher(const std::string& entry, entry_match& found, std::string& error, std::size_t& tries)
        : entry_(entry), found_(found), error_(error), tries_(tries) {}

    void match(const std::string& p) { found_.whole = from(0, p, 0); }

private:
    // Positions tried by each "*" of one pattern text: star position -> lowest name
    // position already tried from (every later one was tried with it).
    using star_memo = std::unordered_map<std::size_t, std::size_t>;

    bool from(std::size_t si, const std::string& p, std::size_t pi);
    bool from(std::size_t si, const std::string& p, std::size_t pi, star_memo& tried);
    bool star(std::size_t si, const std::string& p, std::size_t pi, star_memo& tried);
    bool component_end(std::size_t si, const std::string& p, std::size_t pi);
    bool braces(std::size_t si, const std::string& p, std::size_t start);

    const std::string& entry_;
    entry_match& found_;
    std::string& error_;
    std::size_t& tries_;   // alternatives tried by this expansion, against every entry
};

bool name_matcher::from(std::size_t si, const std::string& p, std::size_t pi)
{
    star_memo tried;
    return from(si, p, pi, tried);
}

bool name_matcher::from(std::size_t si, const std::string& p, std::size_t pi, star_memo& tried)
{
    for (;;) {
        if (pi == p.size()) return si == entry_.size();
        const char c = p[pi++];
        const bool at_name_end = si >= entry_.size();
        const unsigned char sc = at_name_end ? 0 : static_cast<unsigned char>(entry_[si]);
        switch (c) {
        case '{':
            return braces(si, p, pi - 1);
        case '[':
            if (at_name_end || !match_class(p, pi, sc)) return false;
            si++;
            continue;
        case '*':
            return star(si, p, pi, tried);
        case '?':
            if (at_name_end) return false;
            si++;
            continue;
        case '/':
            return component_end(si, p, pi);
        default:
            if (at_name_end || static_cast<unsigned char>(c) != sc) return false;
            si++;
            continue;
        }
    }
}

// A "*" (with any that follow it) before p[pi]: the rest of the pattern against every rest
// of the name, the empty one included.
bool name_matcher::star(std::size_t si, const std::string& p, std::size_t pi, star_memo& tried)
{
    while (pi < p.size() && p[pi] == '*') pi++;
    if (pi == p.size()) return true;
    if (p[pi] == '/') return component_end(entry_.size(), p, pi + 1);
    std::size_t stop = entry_.size() + 1;
    const auto [it, first_time] = tried.try_emplace(pi, si);
    if (!first_time) {
        if (it->second <= si) return false;
        stop = it->second;
        it->second = si;
    }
    for (; si < stop; si++)
        if (from(si, p, pi, tried)) return true;
    return false;
}

// A "/" ends the component: it matches only at the end of the name, and the rest of the
// pattern (from p[pi]) is to be expanded below the entry. The entry itself is no match.
bool name_matcher::component_end(std::size_t si, const std::string& p, std::size_t pi)
{
    if (si < entry_.size()) return false;
    std::string below = p.substr(pi);
    if (std::find(found_.below.begin(), found_.below.end(), below) == found_.below.end())
        found_.below.push_back(std::move(below));
    return false;
}

// Text for one alternative of a brace group: prefix, alternative, rest, held to the work limit.
std::string alternative_text(const std::string& text, const brace_group& group, std::size_t k,
                             std::string& error)
{
    const auto [at, length] = group.alternatives[k];
    std::string work = group.prefix + text.substr(at, length) + group.rest;
    if (work.size() > brace_work_limit) {
        error = "Pathname too long";
        work.resize(brace_work_limit);
    }
    return work;
}

// The alternatives of the "{" at p[start], each against the rest of the name; the first
// that matches wins. Past the bound on tries nothing matches.
bool name_matcher::braces(std::size_t si, const std::string& p, std::size_t start)
{
    if (tries_ > brace_try_limit) return false;
    const brace_group group = split_braces(p, start);
    for (std::size_t k = 0; k < group.alternatives.size(); k++) {
        interrupts::check();   // may throw: nothing here needs closing
        if (++tries_ > brace_try_limit) {
            error_ = too_many_alternatives;
            return false;
        }
        if (from(si, alternative_text(p, group, k, error_), 0)) return true;
    }
    return false;
}

class expander {
public:
    expander(std::vector<std::string>& names, std::string& error) : names_(names), error_(error) {}

    // Expands `text` below the current path buffer, appending what it finds.
    void expand(const std::string& text);
    // Sorts the names added since the last sort.
    void sort_new();
    int matched() const { return matched_; }

private:
    void add_path_char(char c);
    void add_name(const std::string& name);
    std::size_t take_home_directory(const std::string& text);
    void at_end_of_text();
    void expand_braces(const std::string& text, std::size_t start);
    void match_directory(const std::string& pattern);
    void descend(const std::string& entry, const std::vector<std::string>& below);

    std::vector<std::string>& names_;
    std::string& error_;
    std::string path_;
    std::size_t space_left_ = name_space_limit;
    int matched_ = 0;
    bool matching_ = false;   // below a matched directory: names must exist
    bool full_ = false;       // a name did not fit: the caller drops the list, so stop
    std::size_t reads_ = 0;   // directories read by this expansion
    std::size_t words_ = 0;   // words made from braces by this expansion
    std::size_t tries_ = 0;   // alternatives tried against entries by this expansion
    std::size_t sort_from_ = 0;
};

void expander::add_path_char(char c)
{
    if (path_.size() >= path_limit) {
        error_ = "Pathname too long";
        return;
    }
    path_.push_back(c);
}

void expander::add_name(const std::string& name)
{
    if (name.size() + 1 >= space_left_ || names_.size() >= name_count_limit) {
        error_ = "Arguments too long";
        full_ = true;
        return;
    }
    space_left_ -= name.size() + 1;
    names_.push_back(name);
}

void expander::sort_new()
{
    std::sort(names_.begin() + static_cast<std::ptrdiff_t>(sort_from_), names_.end());
    sort_from_ = names_.size();
}

// The whole text has been copied: outside a match the path is taken as it is; inside one
// (the rest of a pattern below a matched directory) it must exist.
void expander::at_end_of_text()
{
    if (!matching_) {
        add_name(path_);
        return;
    }
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
        add_name(path_);
        matched_++;
    }
}

// A leading "~" or "~name" followed by the end or "/" stands for a home directory, which goes
// into the path buffer. Returns how many characters of `text` it replaced (0 for none).
std::size_t expander::take_home_directory(const std::string& text)
{
    if (text.empty() || text[0] != '~' || !path_.empty()) return 0;
    std::size_t j = 1;
    while (j < text.size() && is_user_name_char(text[j])) j++;
    if (j != text.size() && text[j] != '/') return 0;
    const std::string home = j == 1 ? platform::home_directory()
                                    : platform::home_of_user(text.substr(1, j - 1));
    if (home.empty()) return 0;   // an unknown user leaves the text alone
    for (char c : home) add_path_char(c);
    return j;
}

void expander::expand(const std::string& text)
{
    if (full_) return;
    const std::size_t saved = path_.size();
    std::size_t i = take_home_directory(text);
    const std::size_t copy_start = i;            // first character of `text` copied as it is
    const std::size_t copy_base = path_.size();  // path length at copy_start

    for (;;) {
        if (i == text.size()) {
            at_end_of_text();
            path_.resize(saved);
            return;
        }
        if (is_special(text[i])) break;
        add_path_char(text[i++]);
    }

    // Back to the start of the component that holds the special character; the path keeps
    // only the directory prefix.
    std::size_t component = i;
    while (component > copy_start && text[component - 1] != '/') component--;
    path_.resize(std::min(path_.size(), copy_base + (component - copy_start)));

    if (text[i] == '{')
        expand_braces(text, component);
    else
        match_directory(text.substr(component));
    path_.resize(saved);
}

// Each alternative of the first "{" at or after `start`, in written order, expanded and
// sorted among its own names.
void expander::expand_braces(const std::string& text, std::size_t start)
{
    const brace_group group = split_braces(text, start);
    for (std::size_t k = 0; k < group.alternatives.size() && !full_; k++) {
        interrupts::check();   // may throw: every open directory below is closed by its guard
        if (++words_ > brace_word_limit) {
            error_ = too_many_alternatives;
            full_ = true;
            return;
        }
        expand(alternative_text(text, group, k, error_));
        sort_new();
    }
}

void expander::match_directory(const std::string& pattern)
{
    interrupts::check();   // may throw: every open directory below is closed by its guard
    if (++reads_ > directory_read_limit) {
        error_ = "Too many directories to search";
        full_ = true;
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path_.empty() ? "." : path_.c_str()), closedir);
    if (!dir) {
        error_ = "Bad directory components";
        return;
    }
    directory_reads++;
    while (!full_) {
        const dirent* e = readdir(dir.get());
        if (!e) break;
        const std::string entry = e->d_name;
        // Hidden names take part only when the pattern asks for a leading dot.
        if (entry[0] == '.' && pattern[0] != '.') continue;
        entry_match found;
        name_matcher(entry, found, error_, tries_).match(pattern);
        if (tries_ > brace_try_limit) {
            full_ = true;
            return;
        }
        // "." and ".." are this directory and the one above, not directories to walk into.
        if (!found.below.empty() && entry != "." && entry != "..") descend(entry, found.below);
        if (found.whole) {
            add_name(path_ + entry);
            matched_++;
        }
    }
}

// The entry matched a component that a "/" ends: when it is a directory, add it (nothing
// follows the "/") or expand each rest of the pattern below it, with names that must exist.
void expander::descend(const std::string& entry, const std::vector<std::string>& below)
{
    const std::size_t saved = path_.size();
    const bool was_matching = matching_;
    for (char c : entry) add_path_char(c);
    add_path_char('/');
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        matching_ = true;
        for (const std::string& rest : below) {
            if (!rest.empty()) {
                expand(rest);
            } else {
                add_name(path_);
                matched_++;
            }
        }
    }
    matching_ = was_matching;
    path_.resize(saved);
}

}  // namespace

std::size_t wildcard_directory_reads() { return directory_reads; }

bool expand_wildcards(const std::string& word, std::vector<std::string>& names, std::string& error)
{
    names.clear();
    error.clear();
    const bool never_special = word == "{" || word == "{}";
    const bool pattern = !never_special && word.find_first_of("`[*?") != std::string::npos;
    const bool needs_expansion =
        !never_special && (word.find('{') != std::string::npos || (!word.empty() && word[0] == '~'));
    if (!pattern && !needs_expansion) {
        names.push_back(word);
        return true;
    }
    expander e(names, error);
    e.expand(word);
    e.sort_new();
    if (e.matched() == 0 && pattern) {
        names.clear();
        return false;
    }
    // An expansion can come out empty (a brace that is never closed): no list then.
    return !names.empty();
}
