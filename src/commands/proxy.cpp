// The proxy command: runs one command on the second connection and makes the primary one
// live again, however the command ends.
#include <cstdio>

#include "commands/handlers.h"
#include "commands/program.h"
#include "control/connection.h"
#include "interpreter/reader.h"
#include "state/state.h"
#include "platform/interrupt.h"

namespace {

bool refuse(const char* message)
{
    fputs(message, stdout);
    fflush(stdout);
    live().reply_code = reply_none;
    return false;
}

// proxy_interrupt: note whether the second connection is still in use for the host tags,
// and make the primary live.
void proxy_interrupt()
{
    if (!program().proxy_active) use_session(1);
    config().tag_with_host = live().is_connected ? 1 : 0;
    use_session(0);
}

}  // namespace

bool cmd_proxy(int argc, const char** argv)
{
    if (argc < 2 && (!prompt_for_arguments(argc, argv, "command") || argc < 2)) {
        printf("usage: %s command\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    // The connection that matters is the second one, looked at once it is live.
    const command_choice choice = choose_command(argv[1], false);
    if (choice.check != command_check::found) return refuse(command_refusal(choice.check));
    const command_entry* entry = choice.entry;
    if (!entry->under_proxy) return refuse("?Invalid proxy command\n");

    interrupts::jump_scope scope;
    bool succeeded = false;
    try {
        use_session(1);
        if (lacks_connection(entry)) {
            use_session(0);
            return refuse("Not connected\n");
        }
        succeeded = entry->handler(argc - 1, argv + 1);
        // A second connection lost during the command has made the primary live already.
        config().tag_with_host = program().proxy_active && live().is_connected ? 1 : 0;
        use_session(0);
    } catch (const interrupts::interrupt_jump& j) {
        // Whatever leaves the command, the primary connection is live again at the prompt.
        proxy_interrupt();
        if (!scope.owns(j)) throw;
        live().reply_code = reply_none;
    }
    return succeeded;
}
