// Timing and the one-line summary of a transfer.
#include "transfer/stats.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "state/state.h"
#include "platform/wait.h"

void print_transfer_statistics(int64_t bytes, const char* direction, platform::time_value start,
                               platform::time_value end)
{
    if (client.verbose == 0) return;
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

void show_failed_transfer_reply(int reply_class)
{
    if (client.verbose != 0 || reply_class == 2 || reply_class == 5) return;
    std::string text = client.reply_text;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const bool has_code = text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
                          std::isdigit(static_cast<unsigned char>(text[1])) &&
                          std::isdigit(static_cast<unsigned char>(text[2]));
    // Without a reply line the server closed the connection.
    if (!has_code) text = "421 Service not available, remote server has closed connection";
    printf("%s\n", text.c_str());
    fflush(stdout);
}

void wait_seconds(int seconds)
{
    if (seconds > 0) platform::sleep_ms(static_cast<long>(seconds) * 1000);
}
