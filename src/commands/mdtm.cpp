// The time of an MDTM reply, read strictly: a garbage reply is never shown or compared as a
// date.
#include "commands/mdtm.h"
#include "commands/program.h"

#include <cstdio>

#include "state/state.h"
#include "platform/terminal_text.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// CR counts as a blank so that a reply line still carrying its line-end CR passes the trailing
// check.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Does no checking: the caller must already know that these positions exist and hold digits.
int number(const std::string& s, std::size_t at, std::size_t digits)
{
    int value = 0;
    for (std::size_t i = 0; i < digits; i++) value = value * 10 + (s[at + i] - '0');
    return value;
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_not_blank(char c) { return !is_blank(c); }

// The first position from i on where `keep` no longer holds.
std::size_t skip(const std::string& s, std::size_t i, bool (*keep)(char))
{
    while (i < s.size() && keep(s[i])) i++;
    return i;
}

// Where the time of a reply line starts: past leading blanks, the reply code and the spaces
// or tabs after it.
std::size_t time_start(const std::string& line)
{
    const std::size_t code = skip(line, 0, is_blank);
    return skip(line, skip(line, code, is_not_blank), is_space_or_tab);
}

// True when the line from `start` on is 14 digits, perhaps a '.' and at least one digit of a
// fraction, and then blanks only.
bool time_text_well_formed(const std::string& line, std::size_t start)
{
    std::size_t i = skip(line, start, is_digit);
    if (i - start != 14) return false;
    if (i < line.size() && line[i] == '.') {
        const std::size_t fraction = i + 1;
        i = skip(line, fraction, is_digit);
        if (i == fraction) return false;
    }
    return skip(line, i, is_blank) == line.size();
}

// The fields of the 14 digits YYYYMMDDHHMMSS in order, and the range each must be in; a
// second of 60 is a leap second, and the day is also held to its month's length.
struct time_field {
    std::size_t at;
    std::size_t digits;
    int low;
    int high;
};
const time_field time_fields[6] = {
    {0, 4, 0, 9999}, {4, 2, 1, 12}, {6, 2, 1, 31}, {8, 2, 0, 23}, {10, 2, 0, 59}, {12, 2, 0, 60},
};

// Reads the six fields from the digits at `start`; false, with `values` half-filled, when one
// is out of range.
bool read_time_fields(const std::string& line, std::size_t start, int values[6])
{
    for (int k = 0; k < 6; k++) {
        const time_field& f = time_fields[k];
        values[k] = number(line, start + f.at, f.digits);
        if (values[k] < f.low || values[k] > f.high) return false;
    }
    return values[2] <= days_in_month(values[0], values[1]);
}

}  // namespace

bool read_mdtm_time(const std::string& line, int fields[6])
{
    const std::size_t start = time_start(line);
    int values[6];
    if (!time_text_well_formed(line, start) || !read_time_fields(line, start, values)) return false;
    for (int k = 0; k < 6; k++) fields[k] = values[k];
    return true;
}

void print_unreadable_mdtm(const char* name)
{
    std::string text = live().reply_text;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    printf("%s: modification time could not be read from the reply: %s\n", terminal::shown(stdout, name).c_str(),
           terminal::shown(stdout, text).c_str());
}
