// The program hands the command table and itself (the command host) to the reader at
// start-up; the tests do the same, once the tests' main has begun (the reader's own state is
// made by a static initializer of its own, which may run after one of this file's).
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/completion_listing.h"

namespace {

class program_start : public testing::Environment {
public:
    void SetUp() override
    {
        install_commands();
        set_command_host(&host_);
    }

private:
    program_host host_;
};

testing::Environment* const started = testing::AddGlobalTestEnvironment(new program_start);

}  // namespace
