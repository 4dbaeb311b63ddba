// Program entry. The full start-up (options, first connection) is being built; for now it
// runs the command reader.
#include "interpreter/reader.h"
#include "platform/interrupt.h"

int main()
{
    interrupts::install();
    for (;;) read_commands(true);
}
