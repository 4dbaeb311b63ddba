// Timing and the one-line summary of a transfer.
#include "transfer/stats.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "state/state.h"
#include "platform/terminal_text.h"
#include "platform/wait.h"

void print_transfer_statistics(const settings& config, int64_t bytes, const char* direction,
                               platform::time_value start, platform::time_value end)
{
    // Also nothing at -1, the silence of the program's own listings (one stopped at its bound).
    if (config.verbose <= 0) return;
    int64_t sec = end.sec - start.sec;
    int64_t usec = end.usec - start.usec;
    if (usec < 0) {
        sec--;
        usec += 1000000;
    }
    const float elapsed = static_cast<float>(static_cast<double>(sec) + static_cast<double>(usec) / 1000000.0);
    // A transfer quicker than the clock can tell is rated as if it took one second.
    const float divisor = elapsed == 0.0f ? 1.0f : elapsed;
    const float per_second = static_cast<float>(bytes) / divisor;
    const double rate = per_second / 1024.0;
    printf("%ld bytes %s in %.2g seconds (%.2g Kbytes/s)\n", static_cast<long>(bytes), direction,
           static_cast<double>(elapsed), rate);
}

void show_failed_transfer_reply(const session& s, int reply_class)
{
    if (s.config.verbose != 0 || reply_class == 2 || reply_class == 5) return;
    std::string text = s.reply_text;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const bool has_code = text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
                          std::isdigit(static_cast<unsigned char>(text[1])) &&
                          std::isdigit(static_cast<unsigned char>(text[2]));
    // Without a reply line the server closed the connection.
    if (!has_code) text = "421 Service not available, remote server has closed connection";
    printf("%s\n", terminal::shown(stdout, text).c_str());
    fflush(stdout);
}

void wait_seconds(int seconds)
{
    if (seconds > 0) platform::sleep_ms(static_cast<long>(seconds) * 1000);
}

namespace {

// The progress meter's state, owned by this file: whether meters are allowed (the progress
// command), and the meter of the transfer under way (struct meter below).
bool progress_on = true;
// A transfer that ends sooner than this draws no line.
constexpr long first_draw_ms = 1000;
// Besides limiting redraws, this keeps the interval progress_update divides by above zero.
constexpr long redraw_ms = 250;

struct meter {
    bool active = false;
    int64_t total = -1;
    int64_t already = 0;         // bytes there before the transfer (a restart offset)
    platform::time_value start{};
    platform::time_value last{};
    int64_t last_bytes = 0;
    double rate = 0;
    std::size_t width = 0;       // characters of the line on the screen now
} m;

// Needs no borrow, as a negative microsecond part simply subtracts: 1.9 s to 3.1 s is 2000 - 800 =
// 1200.
long ms_between(platform::time_value a, platform::time_value b)
{
    return static_cast<long>((b.sec - a.sec) * 1000 + (b.usec - a.usec) / 1000);
}

std::string amount(double bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // Stops at the last unit, so huge values stay in TiB and the index stays in range. 1536
    // becomes 1.5 KiB.
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        u++;
    }
    char buf[32];
    if (u == 0) snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
    else snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
    return buf;
}

// The compact form of `amount`: "1.5K", "215.4M", "512B".
std::string short_amount(double bytes)
{
    static const char units[] = "BKMGT";
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        u++;
    }
    char buf[32];
    if (u == 0) snprintf(buf, sizeof buf, "%.0fB", bytes);
    else snprintf(buf, sizeof buf, "%.1f%c", bytes, units[u]);
    return buf;
}

// The characters a line may take on standard output's terminal now: one less than its width,
// so that the cursor never reaches the last column (where a terminal may wrap); no limit when
// the width is unknown.
std::size_t terminal_room()
{
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) < 0 || ws.ws_col == 0) return std::string::npos;
    return static_cast<std::size_t>(ws.ws_col) - 1;
}

void erase()
{
    if (m.width == 0) return;
    // What is past the terminal's width after a narrowing is no longer on this line.
    std::string blank = "\r" + std::string(std::min(m.width, terminal_room()), ' ') + "\r";
    fputs(blank.c_str(), stdout);
    fflush(stdout);
    m.width = 0;
}

}  // namespace

std::string progress_text(int64_t bytes, int64_t total, double rate, std::size_t width)
{
    // The longest time left shown, 9999:59:59; a longer one is shown as that.
    constexpr long longest_left = 9999L * 3600 + 59 * 60 + 59;
    bytes = std::max<int64_t>(bytes, 0);
    if (!(rate > 0)) rate = 0;   // negative (-0 too) or not a number
    rate = std::min(rate, static_cast<double>(largest_plausible_size));
    const bool known = total > 0 && total <= largest_plausible_size && bytes <= total;
    std::string share, left;
    if (known) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d%%",
                 static_cast<int>(static_cast<double>(bytes) * 100.0 / static_cast<double>(total)));
        share = buf;
    }
    if (known && rate > 0) {
        const double seconds = static_cast<double>(total - bytes) / rate + 0.5;
        const long l = seconds < static_cast<double>(longest_left + 1) ? static_cast<long>(seconds) : longest_left;
        char buf[48];
        if (l >= 3600) snprintf(buf, sizeof buf, "%ld:%02ld:%02ld left", l / 3600, l / 60 % 60, l % 60);
        else snprintf(buf, sizeof buf, "%ld:%02ld left", l / 60, l % 60);
        left = buf;
    }
    const std::string done = amount(static_cast<double>(bytes));
    const std::string speed = amount(rate) + "/s";
    std::string line = done;
    if (known) line += " of " + amount(static_cast<double>(total)) + " (" + share + ")";
    line += "  " + speed;
    if (!left.empty()) line += "  " + left;
    if (line.size() <= width) return line;

    // Narrower: the compact form of each field, then without the size, the bytes, the rate.
    const std::string short_done = short_amount(static_cast<double>(bytes));
    const std::string short_speed = short_amount(rate) + "/s";
    const std::string tail = left.empty() ? "" : " " + left;
    std::vector<std::string> forms;
    if (known) {
        forms = {short_done + "/" + short_amount(static_cast<double>(total)) + " " + share + " " + short_speed + tail,
                 short_done + " " + share + " " + short_speed + tail,
                 share + " " + short_speed + tail,
                 share + tail,
                 share};
    } else {
        forms = {short_done + " " + short_speed, short_done};
    }
    for (const std::string& form : forms)
        if (form.size() <= width) return form;
    return "";
}

progress_line::progress_line(const settings& config, int64_t total, bool allowed, int64_t already)
{
    erase();
    m = meter{};
    m.active = allowed && progress_on && config.verbose > 0 && !config.hash_marks && isatty(1);
    m.total = total;
    m.already = std::clamp<int64_t>(already, 0, largest_plausible_size);
    m.start = m.last = platform::now();
}

progress_line::~progress_line() { finish(); }

void progress_line::finish()
{
    erase();
    m.active = false;
}

void progress_update(int64_t bytes)
{
    if (!m.active) return;
    const platform::time_value t = platform::now();
    if (ms_between(m.start, t) < first_draw_ms) return;
    const long since = ms_between(m.last, t);
    if (since < redraw_ms) return;
    // The rate of the last moments, smoothed so that the line does not jump about.
    const double now_rate = static_cast<double>(bytes - m.last_bytes) * 1000.0 / static_cast<double>(since);
    m.rate = m.width == 0 && m.last_bytes == 0 && m.rate == 0
                 ? static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms_between(m.start, t))
                 : 0.6 * m.rate + 0.4 * now_rate;
    m.last = t;
    m.last_bytes = bytes;
    // The count goes on from what was already there; the rate is of what moves now.
    const int64_t shown = std::min(bytes, largest_plausible_size - m.already) + m.already;
    const std::size_t limit = terminal_room();
    std::string line = progress_text(shown, m.total, m.rate, limit);
    // Blanks over what is left of a longer line, as far as the terminal's width now.
    const std::size_t on_screen = std::min(m.width, limit);
    if (line.size() < on_screen) line += std::string(on_screen - line.size(), ' ');
    fputs(("\r" + line).c_str(), stdout);
    fflush(stdout);
    m.width = line.size();
}

int64_t size_in_reply(const std::string& text)
{
    const std::size_t end = text.rfind(" bytes)");
    if (end == std::string::npos) return -1;
    std::size_t begin = end;
    while (begin > 0 && isdigit(static_cast<unsigned char>(text[begin - 1]))) begin--;
    if (begin == end || begin == 0 || text[begin - 1] != '(') return -1;
    int64_t size = 0;
    for (std::size_t i = begin; i < end; i++) {
        const int digit = text[i] - '0';
        if (size > (largest_plausible_size - digit) / 10) return -1;
        size = size * 10 + digit;
    }
    return size;
}

int64_t bytes_left_to_read(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return -1;
    // Reads the position without moving it. A restart must be positioned first: at 400 in a file
    // of 1000 bytes the result is 600.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<int64_t>(st.st_size - at);
}

// Read when a progress_line is constructed, so a change leaves a meter already running as it is.
void set_progress_enabled(bool on) { progress_on = on; }
bool progress_enabled() { return progress_on; }
