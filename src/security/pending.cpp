// Placeholders for what is not built yet; each is replaced by the real routine.
#include "commands/handlers.h"
#include "control/auth.h"
#include "control/secure.h"
#include "security/stream.h"

bool unseal_reply(int, const std::string&, std::string&) { return false; }
int gssapi_authenticate() { return 0; }
void set_protection_buffer_size(uint32_t) {}
void cmd_ccc(int, const char** argv) { command_not_built(argv[0]); }
void cmd_clear(int, const char** argv) { command_not_built(argv[0]); }
void cmd_cprotect(int, const char** argv) { command_not_built(argv[0]); }
void cmd_private(int, const char** argv) { command_not_built(argv[0]); }
void cmd_protect(int, const char** argv) { command_not_built(argv[0]); }
void cmd_safe(int, const char** argv) { command_not_built(argv[0]); }
