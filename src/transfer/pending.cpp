// Placeholders for what is not built yet; each is replaced by the real routine.
#include "commands/handlers.h"
#include "commands/local_names.h"
#include "commands/params.h"
#include "control/abort.h"
#include "local/glob.h"
#include "transfer/data.h"
#include "transfer/stats.h"
#include "transfer/transfer.h"

// Does nothing: no command is sent, and the descriptor passed in is left open.
void abort_server_transfer(int) {}
// Returns -1 without writing to the array of flags, so a caller must not read them after it.
int wait_readable(const int*, int, bool*, int) { return -1; }
int open_data_connection() { return 1; }
// With -1, transfer_frame::take_data_connection reports failure and client.data_socket stays as it
// was.
int accept_data_connection() { return -1; }
// Returns at once with no file opened and the reply code untouched.
void send_file(const char*, const char*, const char*, bool) {}
void receive_file(const char*, const char*, const char*, const char*, bool) {}
void print_transfer_statistics(int64_t, const char*, platform::time_value, platform::time_value) {}
void wait_seconds(int) {}
void set_server_type(int, bool) {}
// The name passed in is left unchanged on this false.
bool expand_local_name(std::string&) { return false; }
// Fails with a text in `error` and adds nothing to the list of names.
bool expand_wildcards(const std::string&, std::vector<std::string>&, std::string& error) { error = "not available yet"; return false; }
// This handler and those below pass on only argv[0], so the argument list must hold at least the
// command's name.
void cmd_ascii(int, const char** argv) { command_not_built(argv[0]); }
void cmd_binary(int, const char** argv) { command_not_built(argv[0]); }
void cmd_tenex(int, const char** argv) { command_not_built(argv[0]); }
void cmd_type(int, const char** argv) { command_not_built(argv[0]); }
void cmd_mode(int, const char** argv) { command_not_built(argv[0]); }
void cmd_form(int, const char** argv) { command_not_built(argv[0]); }
void cmd_struct(int, const char** argv) { command_not_built(argv[0]); }
void cmd_get(int, const char** argv) { command_not_built(argv[0]); }
void cmd_reget(int, const char** argv) { command_not_built(argv[0]); }
void cmd_newer(int, const char** argv) { command_not_built(argv[0]); }
void cmd_put(int, const char** argv) { command_not_built(argv[0]); }
void cmd_restart(int, const char** argv) { command_not_built(argv[0]); }
void drain_replies(int, const char** argv) { command_not_built(argv[0]); }
