// Placeholders for what is not built yet; each is replaced by the real routine.
#include "commands/handlers.h"
#include "control/command.h"
#include "control/connection.h"
#include "control/login.h"
#include "control/reply.h"
#include "local/netrc.h"

// The reply and connection routines do no I/O and return fixed values; the command handlers only
// pass argv[0] on.
int read_reply(bool) { return 0; }
// Minus one means end of file; 0 would count as a received NUL byte.
int socket_getc(int) { return -1; }
int control_printf(int, const char*, ...) { return -1; }
int send_command(const char*, ...) { return 0; }
int socket_putc(int, int) { return -1; }
const char* connect_control(const char*, uint16_t) { return nullptr; }
void lost_connection() {}
int perform_login(const char*) { return 0; }
int read_netrc(const char*, netrc_values&) { return 0; }
// This and the handlers below ignore the argument count, so argv[0] must exist even for a command
// without arguments.
void cmd_open(int, const char** argv) { command_not_built(argv[0]); }
void cmd_close(int, const char** argv) { command_not_built(argv[0]); }
void cmd_quit(int, const char** argv) { command_not_built(argv[0]); }
void cmd_system(int, const char** argv) { command_not_built(argv[0]); }
void cmd_user(int, const char** argv) { command_not_built(argv[0]); }
void cmd_account(int, const char** argv) { command_not_built(argv[0]); }
