// The time of an MDTM reply, read strictly: a garbage reply is never shown or compared as a
// date.
#include "commands/mdtm.h"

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

}  // namespace

// Fills fields only after the last check, so a false return leaves them untouched. "213
// 20240229123000.5" gives 2024, 2, 29, 12, 30, 0; the fraction is checked but dropped.
bool read_mdtm_time(const std::string& line, int fields[6])
{
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) i++;
    while (i < line.size() && !is_blank(line[i])) i++;   // the reply code
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    const std::size_t start = i;
    while (i < line.size() && is_digit(line[i])) i++;
    // The fixed offsets used below rely on this exact count.
    if (i - start != 14) return false;
    if (i < line.size() && line[i] == '.') {
        const std::size_t fraction = ++i;
        while (i < line.size() && is_digit(line[i])) i++;
        // A dot with no digit after it is refused.
        if (i == fraction) return false;
    }
    for (; i < line.size(); i++)
        if (!is_blank(line[i])) return false;
    const int year = number(line, start, 4);
    const int month = number(line, start + 4, 2);
    const int day = number(line, start + 6, 2);
    const int hour = number(line, start + 8, 2);
    const int minute = number(line, start + 10, 2);
    const int second = number(line, start + 12, 2);
    // The month range has to be tested before days_in_month is called, and the short-circuit
    // guarantees that order.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    if (hour > 23 || minute > 59 || second > 60) return false;
    const int values[6] = {year, month, day, hour, minute, second};
    for (int k = 0; k < 6; k++) fields[k] = values[k];
    return true;
}

void print_unreadable_mdtm(const char* name)
{
    // Works on a copy, so removing the CR leaves client.reply_text as it was.
    std::string text = client.reply_text;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    printf("%s: modification time could not be read from the reply: %s\n", terminal::shown(stdout, name).c_str(),
           terminal::shown(stdout, text).c_str());
}
