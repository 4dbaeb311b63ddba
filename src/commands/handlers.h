// The handlers of the interactive commands. Each takes the word count and the word list of
// its command line; word 0 is the command word as typed; each returns true when the command
// succeeded, false when it failed (a refusal, a local error, a lost connection, a usage error).
#pragma once

#include <cstdint>
#include <string>

#include "interpreter/command_table.h"

// Command interpreter: help, macros, toggles and status.
bool cmd_help(int argc, const char** argv);
bool run_macro(int argc, const char** argv);
bool define_macro(int argc, const char** argv);
bool cmd_bell(int argc, const char** argv);
bool cmd_case(int argc, const char** argv);
bool cmd_cr(int argc, const char** argv);
bool cmd_debug(int argc, const char** argv);
bool cmd_glob(int argc, const char** argv);
bool cmd_hash(int argc, const char** argv);
bool cmd_passive(int argc, const char** argv);
bool cmd_pipeline(int argc, const char** argv);
bool cmd_prompt(int argc, const char** argv);
bool cmd_sendport(int argc, const char** argv);
bool cmd_runique(int argc, const char** argv);
bool cmd_sunique(int argc, const char** argv);
bool cmd_status(int argc, const char** argv);
bool cmd_trace(int argc, const char** argv);
bool cmd_verbose(int argc, const char** argv);

// Connections and login.
bool cmd_open(int argc, const char** argv);
struct login_given;
// What open does after its words are read: connect to `host` at `port` (network byte order),
// TLS for this connection when `tls_here`, and log in with `given` (null: .netrc or asked).
bool open_server(const std::string& host, uint16_t port, bool tls_here, const login_given* given);
bool cmd_close(int argc, const char** argv);
bool cmd_quit(int argc, const char** argv);
bool cmd_system(int argc, const char** argv);
bool cmd_user(int argc, const char** argv);
bool cmd_account(int argc, const char** argv);

// Transfer parameters and single-file transfers; reset.
bool cmd_ascii(int argc, const char** argv);
bool cmd_binary(int argc, const char** argv);
bool cmd_tenex(int argc, const char** argv);
bool cmd_type(int argc, const char** argv);
bool cmd_mode(int argc, const char** argv);
bool cmd_form(int argc, const char** argv);
bool cmd_struct(int argc, const char** argv);
bool cmd_get(int argc, const char** argv);
bool cmd_reget(int argc, const char** argv);
bool cmd_newer(int argc, const char** argv);
bool cmd_put(int argc, const char** argv);
bool cmd_restart(int argc, const char** argv);
bool drain_replies(int argc, const char** argv);

// Protection levels.
bool cmd_ccc(int argc, const char** argv);
bool cmd_clear(int argc, const char** argv);
bool cmd_cprotect(int argc, const char** argv);
bool cmd_private(int argc, const char** argv);
bool cmd_protect(int argc, const char** argv);
bool cmd_safe(int argc, const char** argv);

// Multiple files, remote files and directories, name mapping, the second connection.
bool cmd_shell(int argc, const char** argv);
bool cmd_mdelete(int argc, const char** argv);
bool cmd_mls(int argc, const char** argv);
bool cmd_mget(int argc, const char** argv);
bool cmd_mput(int argc, const char** argv);
bool cmd_cd(int argc, const char** argv);
bool cmd_cdup(int argc, const char** argv);
bool cmd_chmod(int argc, const char** argv);
bool cmd_delete(int argc, const char** argv);
bool cmd_ls(int argc, const char** argv);
bool cmd_idle(int argc, const char** argv);
bool cmd_lcd(int argc, const char** argv);
bool cmd_mkdir(int argc, const char** argv);
bool cmd_modtime(int argc, const char** argv);
bool cmd_pwd(int argc, const char** argv);
bool cmd_quote(int argc, const char** argv);
bool cmd_rstatus(int argc, const char** argv);
bool cmd_rhelp(int argc, const char** argv);
bool cmd_rename(int argc, const char** argv);
bool cmd_rmdir(int argc, const char** argv);
bool cmd_site(int argc, const char** argv);
bool cmd_size(int argc, const char** argv);
bool cmd_umask(int argc, const char** argv);
bool cmd_nmap(int argc, const char** argv);
bool cmd_ntrans(int argc, const char** argv);
bool cmd_proxy(int argc, const char** argv);
