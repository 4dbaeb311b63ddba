// The help and ? commands: the table of command names, or one help line per named command.
#include <cstdio>
#include <cstring>

#include "commands/command_table.h"
#include "commands/program.h"
#include "commands/handlers.h"
#include "interpreter/reader.h"
#include "state/state.h"

namespace {

// Every name in columns, filled top to bottom and left to right; under proxy the commands
// that cannot be given there leave blank cells.
void print_command_columns()
{
    std::size_t longest = 0;
    for (const command_entry* c = command_table; c->name; c++)
        longest = std::max(longest, std::strlen(c->name));
    int width = static_cast<int>((longest + 8) & ~static_cast<std::size_t>(7));
    int columns = 80 / width;
    if (columns == 0) columns = 1;
    int rows = (command_count + columns - 1) / columns;
    for (int r = 0; r < rows; r++) {
        for (int col = 0; col < columns; col++) {
            int index = col * rows + r;
            const command_entry* c = &command_table[index];
            int n = static_cast<int>(std::strlen(c->name));
            if (program().proxy_active && !c->under_proxy) printf("%*s", n, "");
            else printf("%s", c->name);
            if (index + rows >= command_count) {
                printf("\n");
                break;
            }
            while (n < width) {
                n = (n + 8) & ~7;
                putchar('\t');
            }
        }
    }
}

}  // namespace

bool cmd_help(int argc, const char** argv)
{
    if (argc < 2) {
        printf("Commands may be abbreviated.  Commands are:\n\n");
        print_command_columns();
        return true;
    }
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const command_entry* c = lookup_command(arg);
        if (c == ambiguous_command) printf("?Ambiguous help command %s\n", arg);
        else if (c == nullptr) printf("?Invalid help command %s\n", arg);
        else printf("%-*s\t%s\n", 10, c->name, c->help);
    }
    return true;
}
