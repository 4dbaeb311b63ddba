// File name mapping: case mapping, the ntrans character table and the nmap templates, and
// the ntrans and nmap commands that set them up for the live connection.
#include "commands/mapping.h"
#include "commands/program.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "commands/handlers.h"
#include "commands/local_names.h"
#include "interpreter/reader.h"
#include "state/state.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One piece of a name matched by $1..$9 of the input template.
struct piece {
    bool has_value = false;
    std::size_t start = 0;
    std::size_t end = 0;
};
using piece_table = std::array<piece, 9>;

// Where match_pieces is: its positions in the name and in the input template, and the
// piece that got a value last.
struct piece_walk {
    const std::string& name;
    const std::string& in;
    std::size_t n = 0;   // position in the name
    std::size_t t = 0;   // position in the template
    int last_valued = -1;
};

// True when the template has $1..$9 at t.
bool is_piece_mark(const std::string& in, std::size_t t)
{
    return in[t] == '$' && t + 1 < in.size() && in[t + 1] >= '1' && in[t + 1] <= '9';
}

// At a $d of the template: the name up to the template character after the digit (the
// delimiter; '\0' stands for the end) is piece d, unless the name is at the delimiter
// already. Leaves the template at the delimiter; both sides move past it in match_pieces.
void take_piece(piece_walk& w, piece_table& pieces)
{
    const int d = w.in[w.t + 1] - '1';
    ++w.t;   // at the digit
    const char delimiter = w.t + 1 < w.in.size() ? w.in[w.t + 1] : '\0';
    if (w.name[w.n] != delimiter) {
        pieces[d].has_value = true;
        pieces[d].start = w.n;
        ++w.n;
        while (w.n < w.name.size() && w.name[w.n] != delimiter) ++w.n;
        pieces[d].end = w.n;
        w.last_valued = d;
    }
    ++w.t;   // at the delimiter
}

// One element of the template against the name: an escaped character, a $d or a plain
// character. False when the name does not match it.
bool match_element(piece_walk& w, piece_table& pieces)
{
    if (w.in[w.t] == '\\') {
        ++w.t;
        return w.t < w.in.size() && w.in[w.t] == w.name[w.n];
    }
    if (is_piece_mark(w.in, w.t)) {
        take_piece(w, pieces);
        return true;
    }
    return w.in[w.t] == w.name[w.n];
}

// Phase 1: walk the input template and the name together and note the pieces.
piece_table match_pieces(const std::string& name, const std::string& in)
{
    piece_table pieces;
    piece_walk w{name, in};
    bool match = true;
    while (match && w.n < name.size() && w.t < in.size()) {
        match = match_element(w, pieces);
        if (match && w.n < name.size()) ++w.n;
        if (match && w.t < in.size()) ++w.t;
    }
    // A mismatch with name characters left costs the piece found last.
    if (!match && w.n < name.size() && w.last_valued >= 0) pieces[w.last_valued].has_value = false;
    return pieces;
}

// The value of $d in the output: the whole name for 0, else the piece (empty without value).
bool piece_value(char digit, const std::string& name, const piece_table& pieces, std::string& out)
{
    if (digit == '0') {
        out += name;
        return true;
    }
    const piece& p = pieces[digit - '1'];
    if (!p.has_value) return false;
    out.append(name, p.start, p.end - p.start);
    return true;
}

// Skips from position i (inside a bracket) to its closing ']', backslash pairs passed over.
// Returns the position of the ']', or out.size() when there is none.
std::size_t skip_to_bracket_end(const std::string& tpl, std::size_t i)
{
    while (i < tpl.size() && tpl[i] != ']') {
        if (tpl[i] == '\\' && i + 1 < tpl.size()) ++i;
        ++i;
    }
    return i;
}

// True when the template has $0..$9 at p.
bool is_digit_mark(const std::string& tpl, std::size_t p)
{
    return tpl[p] == '$' && p + 1 < tpl.size() && is_digit(tpl[p + 1]);
}

// Once an alternative at p is taken: the position of the bracket's closing ']', or
// std::string::npos when it is not closed.
std::size_t taken_bracket_end(const std::string& tpl, std::size_t p)
{
    const std::size_t end = skip_to_bracket_end(tpl, p);
    return end < tpl.size() ? end : std::string::npos;
}

// A literal alternative starting at p, always taken: appends it, escapes and $d resolved,
// and returns where it stops (its ',' or ']', or past the end).
std::size_t append_literal_alternative(const std::string& tpl, std::size_t p,
                                       const std::string& name, const piece_table& pieces,
                                       std::string& out)
{
    while (p < tpl.size() && tpl[p] != ',' && tpl[p] != ']') {
        if (tpl[p] == '\\') {
            if (p + 1 < tpl.size()) out += tpl[p + 1];
            p += 2;
        } else if (is_digit_mark(tpl, p)) {
            piece_value(tpl[p + 1], name, pieces, out);
            p += 2;
        } else {
            out += tpl[p++];
        }
    }
    return p;
}

// Phase 2: expand one bracket starting at tpl[i] == '['. Appends its output to `out` and
// returns the position of its closing ']', or std::string::npos when it is not closed.
std::size_t expand_bracket(const std::string& tpl, std::size_t i, const std::string& name,
                           const piece_table& pieces, std::string& out)
{
    std::size_t p = i + 1;   // start of the current alternative
    for (;;) {
        if (p >= tpl.size()) return std::string::npos;
        if (!is_digit_mark(tpl, p))
            return taken_bracket_end(tpl, append_literal_alternative(tpl, p, name, pieces, out));
        if (piece_value(tpl[p + 1], name, pieces, out)) return taken_bracket_end(tpl, p + 2);
        // No value: the character after the digit decides.
        p += 2;
        if (p >= tpl.size()) return std::string::npos;
        if (tpl[p] == ']') return p;
        if (tpl[p] == ',') ++p;   // else a further alternative starts at this character
    }
}

}  // namespace

std::string case_map(const std::string& name, bool* replaced)
{
    for (char c : name) {
        if (c >= 'a' && c <= 'z') {
            if (replaced) *replaced = false;
            return name;
        }
    }
    std::string lowered = name;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (replaced) *replaced = true;
    return lowered;
}

std::string translate_with(const std::string& name, const std::string& in, const std::string& out)
{
    const std::size_t in_len = std::min(in.size(), ntrans_limit);
    const std::size_t out_len = std::min(out.size(), ntrans_limit);
    std::string result;
    for (char c : name) {
        std::size_t i = 0;
        while (i < in_len && in[i] != c) ++i;
        if (i == in_len) result += c;
        else if (i < out_len) result += out[i];
    }
    return result;
}

std::string map_with_templates(const std::string& name, const std::string& in,
                               const std::string& out, bool* replaced)
{
    if (replaced) *replaced = false;
    const piece_table pieces = match_pieces(name, in);
    std::string result;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        if (c == '\\') {
            if (i + 1 < out.size()) result += out[++i];
        } else if (c == '$' && i + 1 < out.size() && is_digit(out[i + 1])) {
            piece_value(out[++i], name, pieces, result);
        } else if (c == '[') {
            std::size_t end = expand_bracket(out, i, name, pieces, result);
            if (end == std::string::npos) {
                printf("nmap: unbalanced brackets\n");
                return name;
            }
            i = end;
        } else {
            result += c;
        }
    }
    if (result.empty()) return name;
    // The mapped name must fit the 259 characters every name field holds: refuse, do not cut,
    // since a cut name could be another file's name.
    if (result.size() > mapped_name_limit) {
        printf("nmap: mapped name longer than %zu characters, name left unmapped\n",
               mapped_name_limit);
        return name;
    }
    if (replaced) *replaced = true;
    return result;
}

void split_nmap_arguments(const char* raw, bool skip_first_word, std::string& in, std::string& out)
{
    in.clear();
    out.clear();
    if (!raw) return;
    const char* p = raw;
    if (skip_first_word) {
        while (*p && !is_blank(*p)) ++p;
        while (is_blank(*p)) ++p;
    }
    const char* start = p;
    while (*p && !is_blank(*p)) ++p;
    assign_limited(in, std::string(start, p), nmap_limit);
    while (is_blank(*p)) ++p;
    assign_limited(out, std::string(p), nmap_limit);
}

std::string map_case_name(const std::string& name, bool* replaced)
{
    return case_map(name, replaced);
}

std::string translate_name(const std::string& name)
{
    return translate_with(name, live().ntrans_in, live().ntrans_out);
}

std::string map_local_name(const std::string& name, bool* replaced)
{
    return map_with_templates(name, live().nmap_in, live().nmap_out, replaced);
}

bool cmd_ntrans(int argc, const char** argv)
{
    if (argc == 1) {
        live().ntrans_on = 0;
        printf("Ntrans off.\n");
        live().reply_code = 0;
        return true;
    }
    live().ntrans_on++;
    live().reply_code = live().ntrans_on;
    assign_limited(live().ntrans_in, argv[1], ntrans_limit);
    if (argc >= 3) assign_limited(live().ntrans_out, argv[2], ntrans_limit);
    else live().ntrans_out.clear();
    return true;
}

bool cmd_nmap(int argc, const char** argv)
{
    if (argc == 1) {
        live().nmap_on = 0;
        printf("Nmap off.\n");
        live().reply_code = 0;
        return true;
    }
    if (argc < 3 && !prompt_for_arguments(argc, argv, "mapout")) {
        printf("Usage: %s [mapin mapout]\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    live().nmap_on = 1;
    live().reply_code = 1;
    // The templates come from the unsplit line, so blanks, quotes and backslashes in the
    // output template survive. Through proxy the unsplit text starts at the word nmap.
    split_nmap_arguments(current_line().raw_arguments, program().proxy_active != 0, live().nmap_in,
                         live().nmap_out);
    return true;
}
