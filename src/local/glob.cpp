// Local wildcard expansion in the manner of a command shell.
//
// A word is walked component by component: plain characters go into a path buffer, a
// component with "*", "?" or "[" is matched against the entries of the directory named by
// the buffer, and "{a,b}" expands each alternative in turn. Limits: 10239 characters of
// path, 6825 names, less than 40956 bytes of names (each name's length plus one).
#include "local/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/system.h"

namespace {

constexpr std::size_t path_limit = 10239;
constexpr std::size_t name_count_limit = 6825;
constexpr std::size_t name_space_limit = 40956;
constexpr std::size_t brace_work_limit = 10241;

std::size_t directory_reads = 0;

bool is_special(char c) { return c != '\0' && std::strchr("`{[*?", c) != nullptr; }

bool is_user_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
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
    void at_end_of_text();
    void match_directory(const std::string& pattern);
    bool match_name(const std::string& entry, const std::string& pattern);
    bool match_from(const std::string& entry, std::size_t si, const std::string& p, std::size_t pi);
    bool descend(const std::string& entry, const std::string& p, std::size_t pi);
    bool braces(const std::string& text, std::size_t start, const std::string* entry, std::size_t si);

    std::vector<std::string>& names_;
    std::string& error_;
    std::string path_;
    std::size_t space_left_ = name_space_limit;
    int matched_ = 0;
    bool matching_ = false;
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

void expander::expand(const std::string& text)
{
    const std::size_t saved = path_.size();
    std::size_t i = 0;
    std::size_t copy_start = 0;       // first character of `text` copied as it is
    std::size_t copy_base = saved;    // path length at copy_start

    // A leading "~" or "~name" followed by the end or "/" stands for a home directory.
    if (!text.empty() && text[0] == '~' && path_.empty()) {
        std::size_t j = 1;
        while (j < text.size() && is_user_name_char(text[j])) j++;
        if (j == text.size() || text[j] == '/') {
            std::string home = j == 1 ? platform::home_directory()
                                      : platform::home_of_user(text.substr(1, j - 1));
            if (!home.empty()) {      // an unknown user leaves the text alone
                for (char c : home) add_path_char(c);
                i = copy_start = j;
                copy_base = path_.size();
            }
        }
    }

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
        braces(text, component, nullptr, 0);
    else
        match_directory(text.substr(component));
    path_.resize(saved);
}

void expander::match_directory(const std::string& pattern)
{
    DIR* dir = opendir(path_.empty() ? "." : path_.c_str());
    if (!dir) {
        error_ = "Bad directory components";
        return;
    }
    directory_reads++;
    while (dirent* e = readdir(dir)) {
        std::string entry = e->d_name;
        // Hidden names take part only when the pattern asks for a leading dot.
        if (entry[0] == '.' && pattern[0] != '.') continue;
        if (match_name(entry, pattern)) {
            add_name(path_ + entry);
            matched_++;
        }
    }
    closedir(dir);
}

bool expander::match_name(const std::string& entry, const std::string& pattern)
{
    bool was_matching = matching_;
    matching_ = true;
    bool ok = match_from(entry, 0, pattern, 0);
    matching_ = was_matching;
    return ok;
}

// The entry matched a component that a "/" ends: continue below it when it is a directory.
// The entry itself is never a match (its names below are added instead).
bool expander::descend(const std::string& entry, const std::string& p, std::size_t pi)
{
    const std::size_t saved = path_.size();
    for (char c : entry) add_path_char(c);
    add_path_char('/');
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (pi == p.size()) {
            add_name(path_);
            matched_++;
        } else {
            expand(p.substr(pi));
        }
    }
    path_.resize(saved);
    return false;
}

bool expander::match_from(const std::string& entry, std::size_t si, const std::string& p, std::size_t pi)
{
    for (;;) {
        if (pi == p.size()) return si == entry.size();
        const char c = p[pi++];
        const bool at_name_end = si >= entry.size();
        const unsigned char sc = at_name_end ? 0 : static_cast<unsigned char>(entry[si]);
        switch (c) {
        case '{':
            return braces(p, pi - 1, &entry, si);
        case '[': {
            if (at_name_end) return false;
            bool ok = false;
            bool closed = false;
            int previous = -1;        // the member before a "-", for ranges
            bool first = true;
            while (pi < p.size()) {
                const unsigned char cc = static_cast<unsigned char>(p[pi++]);
                if (cc == ']' && !first) {
                    closed = true;
                    break;
                }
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
            // A class that is never closed still matches when a member did.
            (void)closed;
            if (!ok) return false;
            si++;
            continue;
        }
        case '*':
            if (pi == p.size()) return true;
            if (p[pi] == '/') return descend(entry, p, pi + 1);
            for (;;) {
                if (match_from(entry, si, p, pi)) return true;
                if (si >= entry.size()) return false;
                si++;
            }
        case '?':
            if (at_name_end) return false;
            si++;
            continue;
        case '/':
            if (!at_name_end) return false;
            return descend(entry, p, pi);
        default:
            if (at_name_end || static_cast<unsigned char>(c) != sc) return false;
            si++;
            continue;
        }
    }
}

// Expands (entry null) or matches (entry set, from position si) the alternatives of the
// first "{" at or after `start`: each alternative between the component's prefix and what
// follows the closing "}".
bool expander::braces(const std::string& text, std::size_t start, const std::string* entry, std::size_t si)
{
    const std::size_t open = text.find('{', start);
    const std::string prefix = text.substr(start, open - start);

    // The matching "}": nested braces count, classes are skipped.
    std::size_t close = open + 1;
    bool found = false;
    for (int depth = 0; close < text.size(); close++) {
        const char c = text[close];
        if (c == '{') {
            depth++;
        } else if (c == '}') {
            if (depth == 0) {
                found = true;
                break;
            }
            depth--;
        } else if (c == '[') {
            while (close + 1 < text.size() && text[close + 1] != ']') close++;
            if (close + 1 < text.size()) close++;
        }
    }
    const std::size_t end = found ? close : text.size();
    const std::string rest = found ? text.substr(close + 1) : std::string();

    std::size_t alternative = open + 1;
    int depth = 0;
    for (std::size_t pm = open + 1; pm <= end; pm++) {
        if (pm < end) {
            const char c = text[pm];
            if (c == '{') {
                depth++;
                continue;
            }
            if (c == '}') {
                if (depth > 0) depth--;
                continue;
            }
            if (c == '[') {
                while (pm + 1 < end && text[pm + 1] != ']') pm++;
                if (pm + 1 < end) pm++;
                continue;
            }
            if (c != ',' || depth > 0) continue;
        } else if (!found) {
            break;            // without a closing brace the last alternative is dropped
        }
        std::string work = prefix + text.substr(alternative, pm - alternative) + rest;
        if (work.size() > brace_work_limit) {
            error_ = "Pathname too long";
            work.resize(brace_work_limit);
        }
        if (entry) {
            if (match_from(*entry, si, work, 0)) return true;
        } else {
            expand(work);
            sort_new();
        }
        alternative = pm + 1;
    }
    return false;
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
