// Ending a session's connection without a word to the server: what a lost server leaves.
#include <sys/socket.h>
#include <unistd.h>

#include "control/drop.h"

void drop_connection(session& s)
{
    if (!s.is_connected) return;
    if (s.control_socket != -1) {
        close(s.control_socket);
        s.control_socket = -1;
    }
    if (s.data_socket >= 0) {
        shutdown(s.data_socket, SHUT_RDWR);
        close(s.data_socket);
        s.data_socket = -1;
    }
    s.is_connected = 0;
    s.reply_pending = 0;   // no reply can come any more: nothing waits for one
    s.security.reset();
    s.data_level = level_clear;
    s.control_level = level_clear;
}

void lose_connection(session& s)
{
    drop_connection(s);
    s.lost = true;
}
