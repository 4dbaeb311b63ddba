// The handlers of the interactive commands. Each takes the word count and the word list of
// its command line; word 0 is the command word as typed.
#pragma once

#include "interpreter/command_table.h"

// Command interpreter: help, macros, toggles and status.
void cmd_help(int argc, const char** argv);
// Every macro line overwrites the shared line buffer and word list, so the handler copies its
// words first and puts the command line back after each line. If expansion sets loop_used, the
// body runs again for the next word: with words $, m, a, b, c the index goes 2, 3, 4, giving three
// passes.
void run_macro(int argc, const char** argv);
// Reads the body from the console up to an empty line and cuts the name to 8 characters. Text goes
// straight into the shared macro store, but it becomes a macro only through add_macro, so end of
// input or a full buffer defines nothing.
void define_macro(int argc, const char** argv);
void cmd_bell(int argc, const char** argv);
void cmd_case(int argc, const char** argv);
void cmd_cr(int argc, const char** argv);
void cmd_debug(int argc, const char** argv);
void cmd_glob(int argc, const char** argv);
void cmd_hash(int argc, const char** argv);
void cmd_passive(int argc, const char** argv);
void cmd_pipeline(int argc, const char** argv);
void cmd_prompt(int argc, const char** argv);
void cmd_sendport(int argc, const char** argv);
void cmd_runique(int argc, const char** argv);
void cmd_sunique(int argc, const char** argv);
void cmd_status(int argc, const char** argv);
void cmd_trace(int argc, const char** argv);
void cmd_verbose(int argc, const char** argv);

// Connections and login.
void cmd_open(int argc, const char** argv);
void cmd_close(int argc, const char** argv);
void cmd_quit(int argc, const char** argv);
void cmd_system(int argc, const char** argv);
void cmd_user(int argc, const char** argv);
void cmd_account(int argc, const char** argv);

// Transfer parameters and single-file transfers; reset.
void cmd_ascii(int argc, const char** argv);
void cmd_binary(int argc, const char** argv);
void cmd_tenex(int argc, const char** argv);
void cmd_type(int argc, const char** argv);
void cmd_mode(int argc, const char** argv);
void cmd_form(int argc, const char** argv);
void cmd_struct(int argc, const char** argv);
void cmd_get(int argc, const char** argv);
void cmd_reget(int argc, const char** argv);
void cmd_newer(int argc, const char** argv);
void cmd_put(int argc, const char** argv);
void cmd_restart(int argc, const char** argv);
void drain_replies(int argc, const char** argv);

// Protection levels.
void cmd_ccc(int argc, const char** argv);
void cmd_clear(int argc, const char** argv);
void cmd_cprotect(int argc, const char** argv);
void cmd_private(int argc, const char** argv);
void cmd_protect(int argc, const char** argv);
void cmd_safe(int argc, const char** argv);

// Multiple files, remote files and directories, name mapping, the second connection.
void cmd_shell(int argc, const char** argv);
// The position in the name list is kept outside the loop, so going on after an interrupt takes the
// next name.
void cmd_mdelete(int argc, const char** argv);
// Also serves mdir: the second letter of the typed command word picks NLST for 'l' and LIST
// otherwise.
void cmd_mls(int argc, const char** argv);
// With globbing on, the path check runs on the local name after mapping, because a mapping can
// itself produce a leading slash or a ".." part.
void cmd_mget(int argc, const char** argv);
// Case mapping applies only under proxy, where the names come from a remote listing instead of
// local wildcards.
void cmd_mput(int argc, const char** argv);
void cmd_cd(int argc, const char** argv);
void cmd_cdup(int argc, const char** argv);
void cmd_chmod(int argc, const char** argv);
void cmd_delete(int argc, const char** argv);
void cmd_ls(int argc, const char** argv);
void cmd_idle(int argc, const char** argv);
void cmd_lcd(int argc, const char** argv);
void cmd_mkdir(int argc, const char** argv);
void cmd_modtime(int argc, const char** argv);
void cmd_pwd(int argc, const char** argv);
void cmd_quote(int argc, const char** argv);
void cmd_rstatus(int argc, const char** argv);
void cmd_rhelp(int argc, const char** argv);
void cmd_rename(int argc, const char** argv);
void cmd_rmdir(int argc, const char** argv);
void cmd_site(int argc, const char** argv);
void cmd_size(int argc, const char** argv);
void cmd_umask(int argc, const char** argv);
// Example: templates $1.$2 and $2.$1 turn a.txt into txt.a.
void cmd_nmap(int argc, const char** argv);
// Example: tables ab and x turn cab into cx, since b has no counterpart and is dropped.
void cmd_ntrans(int argc, const char** argv);
void cmd_proxy(int argc, const char** argv);
