// The program hands the command table to the reader at start-up; the tests do the same.
#include "commands/command_table.h"

namespace {
const bool commands_installed = (install_commands(), true);
}  // namespace
