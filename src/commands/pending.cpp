// Placeholders for what is not built yet; each is replaced by the real routine.
#include "commands/handlers.h"
#include "commands/local_names.h"
#include "transfer/transfer.h"

// Returns at once without reading its three strings; no transfer starts here and no state changes.
void third_party_transfer(const char*, const char*, const char*) {}
// Answers yes without prompting or reading either string, so a caller that tests the result goes
// ahead each time.
bool ask_confirmation(const char*, const char*) { return true; }
// Like the handlers below, reads only argv[0], which must therefore exist; argc is unnamed because
// the argument count makes no difference.
void cmd_shell(int, const char** argv) { command_not_built(argv[0]); }
// The signature is the one handlers share, so a real routine can take over without changing
// callers. Remove the placeholder in the same step, since a program may hold only one definition
// of the function.
void cmd_mdelete(int, const char** argv) { command_not_built(argv[0]); }
void cmd_mls(int, const char** argv) { command_not_built(argv[0]); }
void cmd_mget(int, const char** argv) { command_not_built(argv[0]); }
void cmd_mput(int, const char** argv) { command_not_built(argv[0]); }
void cmd_cd(int, const char** argv) { command_not_built(argv[0]); }
void cmd_cdup(int, const char** argv) { command_not_built(argv[0]); }
void cmd_chmod(int, const char** argv) { command_not_built(argv[0]); }
void cmd_delete(int, const char** argv) { command_not_built(argv[0]); }
void cmd_ls(int, const char** argv) { command_not_built(argv[0]); }
void cmd_idle(int, const char** argv) { command_not_built(argv[0]); }
void cmd_lcd(int, const char** argv) { command_not_built(argv[0]); }
void cmd_mkdir(int, const char** argv) { command_not_built(argv[0]); }
void cmd_modtime(int, const char** argv) { command_not_built(argv[0]); }
void cmd_pwd(int, const char** argv) { command_not_built(argv[0]); }
// Words from argv[1] onwards are dropped here, not passed on.
void cmd_quote(int, const char** argv) { command_not_built(argv[0]); }
void cmd_rstatus(int, const char** argv) { command_not_built(argv[0]); }
void cmd_rhelp(int, const char** argv) { command_not_built(argv[0]); }
void cmd_rename(int, const char** argv) { command_not_built(argv[0]); }
void cmd_rmdir(int, const char** argv) { command_not_built(argv[0]); }
void cmd_site(int, const char** argv) { command_not_built(argv[0]); }
void cmd_size(int, const char** argv) { command_not_built(argv[0]); }
void cmd_umask(int, const char** argv) { command_not_built(argv[0]); }
void cmd_proxy(int, const char** argv) { command_not_built(argv[0]); }
