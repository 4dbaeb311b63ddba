// What a command that is not built yet does: it says so and fails.
#include <cstdio>

#include "commands/handlers.h"
#include "interpreter/state.h"

void command_not_built(const char* word)
{
    printf("%s: not available yet\n", word);
    client.reply_code = -1;
}
