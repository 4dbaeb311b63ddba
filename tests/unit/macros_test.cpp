// Macro expansion and running: substitution of arguments, the $i loop, lookup by name.
#include <gtest/gtest.h>

#include "program_reset.h"

#include <cstring>
#include <string>
#include <vector>

#include "commands/handlers.h"
#include "interpreter/macros.h"
#include "interpreter/reader.h"
#include "state/state.h"

namespace {

struct expand_case {
    const char* line;
    std::vector<std::string> words;  // the $ command's words: "$", name, arguments
    std::size_t loop_index;
    const char* expanded;
    bool loop_used;
};

TEST(ExpandMacroLine, Table)
{
    const std::vector<std::string> ab = {"$", "m", "a", "b"};
    std::vector<std::string> twelve = {"$", "m"};
    for (int i = 1; i <= 12; i++) twelve.push_back("arg" + std::to_string(i));
    const expand_case cases[] = {
        {"put $1 $2", ab, 2, "put a b", false},
        {"put $3", ab, 2, "put ", false},
        {"echo $0", ab, 2, "echo m", false},
        {"mkdir $i", {"$", "m", "x", "y", "z"}, 3, "mkdir y", true},
        {"mkdir $i", {"$", "m"}, 2, "mkdir ", true},
        {"lit \\$1", ab, 2, "lit $1", false},
        {"keep $x and $", ab, 2, "keep $x and $", false},
        {"$$1", ab, 2, "$a", false},
        {"x\\", ab, 2, "x", false},
        {"a\\\\b", ab, 2, "a\\b", false},
        {"$12 $1", twelve, 2, "arg12 arg1", false},
        {"$99999999999999999999 end", ab, 2, " end", false},
        {"$1$2", ab, 2, "ab", false},
    };
    for (const expand_case& c : cases) {
        SCOPED_TRACE(c.line);
        bool loop = false;
        EXPECT_EQ(expand_macro_line(c.line, c.words, c.loop_index, loop, line_limit), c.expanded);
        EXPECT_EQ(loop, c.loop_used);
    }
}

TEST(ExpandMacroLine, StaysWithinTheLineLimit)
{
    std::string long_arg(150, 'a');
    std::vector<std::string> words = {"$", "m", long_arg};
    bool loop = false;
    // The second copy of the argument does not fit and is left out; the text after it is cut.
    std::string out = expand_macro_line("get $1 $1 tail", words, 2, loop, line_limit);
    EXPECT_EQ(out, "get " + long_arg + "  tail");
    std::string filler(300, 'z');
    out = expand_macro_line(filler.c_str(), words, 2, loop, line_limit);
    EXPECT_EQ(out.size(), line_limit);
}

// Stores a macro with the given lines in the store, as macdef would.
void store_macro(const std::string& name, const std::vector<std::string>& lines)
{
    std::size_t start = macro_free_start(), pos = start;
    for (const std::string& l : lines) {
        std::memcpy(&macros.text[pos], l.c_str(), l.size() + 1);
        pos += l.size() + 1;
    }
    add_macro(name, start, pos);
}

std::string run(const std::string& line)
{
    current_line().line_buffer = line;
    split_line();
    testing::internal::CaptureStdout();
    run_macro(current_line().word_count, current_line().word_list.data());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class RunMacro : public testing::Test {
protected:
    void SetUp() override
    {
        macros.count = 0;
        config().verbose = 0;
        config().debug = 0;
        config().bell = 0;
        live().is_connected = 0;
    }
};

TEST_F(RunMacro, RunsEachLineWithTheArguments)
{
    store_macro("m", {"debug $1", "  debug $2", "nosuch", "debug $1"});
    EXPECT_EQ(run("$ m 3 0"),
              "Debugging on (debug=3).\n"
              "Debugging off (debug=0).\n"
              "?Invalid command\n"
              "Debugging on (debug=3).\n");
    EXPECT_EQ(current_line().line_buffer, "$ m 3 0");
    EXPECT_EQ(current_line().word_count, 4);
}

TEST_F(RunMacro, LoopsOverTheArgumentsWithDollarI)
{
    store_macro("loop", {"debug $i"});
    EXPECT_EQ(run("$ loop 1 2 3"),
              "Debugging on (debug=1).\n"
              "Debugging on (debug=2).\n"
              "Debugging on (debug=3).\n");
    // Without arguments the macro runs once with $i empty: debug toggles.
    config().debug = 0;
    EXPECT_EQ(run("$ loop"), "Debugging on (debug=1).\n");
}

TEST_F(RunMacro, EchoesLinesWhenVerboseAndReportsErrors)
{
    store_macro("v", {"debug 2", "ls", "c"});
    config().verbose = 1;
    EXPECT_EQ(run("$ v"),
              "debug 2\n"
              "Debugging on (debug=2).\n"
              "Not connected.\n"
              "?Ambiguous command\n");
    EXPECT_EQ(live().reply_code, -1);
}

TEST_F(RunMacro, NamesMatchInTheirFirstNineCharacters)
{
    store_macro("abcdefghi", {"debug 4"});
    store_macro("ab", {"debug 5"});
    EXPECT_EQ(run("$ abcdefghijk"), "Debugging on (debug=4).\n");
    EXPECT_EQ(run("$ ab"), "Debugging on (debug=5).\n");
    EXPECT_EQ(run("$ abc"), "'abc' macro not found.\n");
    EXPECT_EQ(live().reply_code, -1);
    // A second definition under the same name is never found: the first one wins.
    store_macro("ab", {"debug 6"});
    EXPECT_EQ(run("$ ab"), "Debugging on (debug=5).\n");
}

TEST_F(RunMacro, EmptyMacroRunsNothing)
{
    store_macro("e", {});
    store_macro("after", {"debug 7"});
    EXPECT_EQ(run("$ e"), "");
    EXPECT_EQ(run("$ after"), "Debugging on (debug=7).\n");
}

TEST_F(RunMacro, SelfRunningMacroStopsAtTheDepthLimit)
{
    // Two lines that each run the macro again would run 2^n times without the stop.
    store_macro("r", {"$ r", "$ r", "debug 1"});
    std::string out = run("$ r");
    EXPECT_EQ(out, "Macro 'r' not run: macros nested more than 16 deep.\n");
    EXPECT_EQ(live().reply_code, -1);
    // The chain is over: the next macro runs normally.
    store_macro("ok", {"debug 9"});
    EXPECT_EQ(run("$ ok"), "Debugging on (debug=9).\n");
}

}  // namespace
