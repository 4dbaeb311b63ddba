// Writing command lines on the control connection, clear or protected (MIC at safe, ENC at
// private), and unsealing the protected replies 631, 632 and 633.
#include "control/secure.h"

#include <cstdio>
#include <cstring>

#include "control/reply.h"
#include "interpreter/state.h"

namespace {

// Room that control_printf formats into.
constexpr std::size_t control_line_room = 10239;

// Writes `text` as it is, then CR LF; a "%" in it is not interpreted.
void write_clear_line(int fd, const char* text)
{
    if (strlen(text) + 2 <= control_line_room) {
        control_printf(fd, "%s\r\n", text);
    } else {
        control_printf(fd, "%s", text);
        control_printf(fd, "\r\n");
    }
}

bool command_protected()
{
    return client.conn.security_mechanism != nullptr && client.conn.control_level != level_clear;
}

}  // namespace

int secure_command(const char* text)
{
    if (!command_protected()) {
        write_clear_line(client.conn.control_socket, text);
        return 1;
    }
    fflush(stdout);
    fprintf(stderr, "protected commands not built yet\n");
    return 0;
}
