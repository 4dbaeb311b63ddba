// Name mapping: case mapping, ntrans tables and nmap templates, and the two commands.
#include <gtest/gtest.h>

#include "interpreter/reader.h"

#include "program_reset.h"

#include <string>
#include <vector>

#include "commands/handlers.h"
#include "commands/local_names.h"
#include "commands/mapping.h"
#include "state/state.h"

namespace {

// A name and what case_map must make of it; replaced is the value expected in the flag that
// case_map reports beside the result.
struct case_case {
    const char* name;
    const char* expected;
    bool replaced;
};

// One lowercase letter anywhere keeps the whole name as it is: ReadMe comes back unchanged, while
// README becomes readme.
TEST(CaseMapping, LowersOnlyNamesWithoutLowercase)
{
    const std::vector<case_case> cases = {
        {"README", "readme", true},
        {"ReadMe", "ReadMe", false},
        {"A_B.C-9", "a_b.c-9", true},
        {"123", "123", true},       // no lowercase letter: a copy is made all the same
        {"FILEz", "FILEz", false},
        {"\xc4X", "\xc4x", true},   // only A-Z change
    };
    for (const auto& c : cases) {
        // The flag starts as the opposite of the expected value, so a case_map that forgot to set
        // it would fail the row.
        bool replaced = !c.replaced;
        EXPECT_EQ(case_map(c.name, &replaced), c.expected) << c.name;
        EXPECT_EQ(replaced, c.replaced) << c.name;
    }
}

// in and out are paired by position: the character at in[k] turns into out[k], and a listed
// character with no partner in out is dropped.
struct ntrans_case {
    const char* name;
    std::string in;
    std::string out;
    const char* expected;
};

// For cab with ab and xy, c is not listed and stays, a is at position 0 and gives x, b is at
// position 1 and gives y, so the result is cxy. The two rows with long lists sit on either side of
// the limit: p is the 16th listed character and is mapped, z is the 17th and stays.
TEST(Ntrans, TranslatesDropsAndHonoursLimits)
{
    const std::vector<ntrans_case> cases = {
        {"cab", "ab", "xy", "cxy"},
        {"cab", "ab", "", "c"},                // empty output removes the listed characters
        {"cab", "ab", "x", "cx"},              // b has no partner and is dropped
        {"aaa", "aa", "xy", "xxx"},            // first occurrence counts
        {"a.b.c", ".", "_", "a_b_c"},
        {"readme", "A", "b", "readme"},
        // Only the first 16 input characters take part.
        {"qz", "abcdefghijklmnopz", "ABCDEFGHIJKLMNOPZ", "qz"},
        {"p", "abcdefghijklmnop", "ABCDEFGHIJKLMNOP", "P"},
        {"", "ab", "xy", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(translate_with(c.name, c.in, c.out), c.expected) << c.name << " " << c.in;
}

// in is the template that cuts the name into pieces, out the template that builds the new name
// from them. When replaced is false, expected repeats the name itself.
struct nmap_case {
    const char* in;
    const char* out;
    const char* name;
    const char* expected;
    bool replaced;
};

TEST(Nmap, TemplatesMapNames)
{
    const std::vector<nmap_case> cases = {
        {"$1.$2", "$2.$1", "a.b", "b.a", true},
        {"$1.$2", "[$2,none]", "abc", "none", true},
        {"$1.$2", "$1", "file.tar.gz", "file", true},
        {"$1.$2", "[$3,$1]", "a.b", "a", true},
        {"$1.$2", "$0.bak", "a.b", "a.b.bak", true},
        // The name starts with the delimiter: piece 1 stays empty, piece 2 goes on.
        {"$1.$2", "[$1,none]-$2", ".b", "none-b", true},
        // A mismatch with name characters left costs the last piece found.
        {"$1.x$2", "[$1,lost]", "a.yb", "lost", true},
        {"a$1", "[$1,none]", "bcd", "none", true},
        {"$1.\\x$2", "[$1,lost]", "a.yb", "lost", true},   // an escaped character mismatches
        {"$1.\\", "[$1,lost]", "a.b", "lost", true},       // a final backslash matches nothing
        // A '$' without a digit 1-9 after it is a plain character of the input template.
        {"$1.$", "[$1,lost]", "a.b", "lost", true},
        {"$1.$", "[$1,lost]", "a.$", "a", true},
        {"$0$1", "$1", "$0ab", "ab", true},
        // Pieces before the failing one keep their values.
        {"$1.$2.x", "$1", "a.b.y", "a", true},
        // Escapes and plain characters in the output.
        {"$1", "x\\$1", "abc", "x$1", true},
        {"$1", "ab\\", "q", "ab", true},
        {"$1", "$x$", "q", "$x$", true},
        {"\\$$1", "$1", "$abc", "abc", true},
        // Brackets: literal alternatives, pieces inside them, escaped separators.
        {"$1.$2", "[x$1y,z]", "a.b", "xay", true},
        {"$1", "[a\\,b,c]", "q", "a,b", true},
        {"$1.$2", "[$2x,y]", "ab", "x", true},
        {"$1.$2", "[$2]$1", "ab", "ab", true},
        {"$1", "[,z]end", "q", "end", true},
        {"$1", "[$1\\],q]!", "v", "v!", true},
        {"$1", "[$0]", "v", "v", true},
        {"$1", "[$x,y]", "q", "$x", true},   // a '$' without a digit starts a literal
        // An empty result leaves the name alone.
        {"$1.$2", "$3", "a.b", "a.b", false},
        {"$1.$2", "[$3]", "a.b", "a.b", false},
    };
    for (const auto& c : cases) {
        bool replaced = !c.replaced;
        EXPECT_EQ(map_with_templates(c.name, c.in, c.out, &replaced), c.expected)
            << c.in << " | " << c.out << " | " << c.name;
        EXPECT_EQ(replaced, c.replaced) << c.in << " | " << c.out << " | " << c.name;
    }
}

TEST(Nmap, UnbalancedBracketsLeaveTheNameAndSaySo)
{
    for (const char* out :
         {"[$1", "x[a,b", "[$2", "[a\\]", "[$1\\", "[", "[$3", "[$3,", "[a\\", "[$"}) {
        testing::internal::CaptureStdout();
        bool replaced = true;
        EXPECT_EQ(map_with_templates("a.b", "$1.$2", out, &replaced), "a.b") << out;
        EXPECT_FALSE(replaced);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "nmap: unbalanced brackets\n") << out;
    }
}

// The limit applies to the result, not to the input: a name of 100 characters used three times
// makes 300, more than 259, and the name is returned whole instead of being cut.
TEST(Nmap, ResultsLongerThanTheNameLimitAreRefused)
{
    const std::string name(100, 'n');
    testing::internal::CaptureStdout();
    bool replaced = true;
    EXPECT_EQ(map_with_templates(name, "$1", "$0$0$0", &replaced), name);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "nmap: mapped name longer than 259 characters, name left unmapped\n");

    // Exactly at the limit is fine.
    const std::string fits(259, 'f');
    EXPECT_EQ(map_with_templates(fits, "$1", "$0", &replaced), fits);
    // The refusal above left the flag false, so this also shows that a successful mapping sets it.
    EXPECT_TRUE(replaced);
}

// skip_first tells that raw still begins with the command word, which must be dropped before the
// two templates are taken.
struct split_case {
    const char* raw;
    bool skip_first;
    const char* in;
    const char* out;
};

// The first run of blanks divides the text, and what follows goes to out untouched, trailing
// blanks included. Quotes and backslashes have no meaning here, so a quoted blank splits like any
// other.
TEST(Nmap, SplitsTheUnsplitArguments)
{
    const std::vector<split_case> cases = {
        {"$1.$2 $2.$1", false, "$1.$2", "$2.$1"},
        {"a   b c  ", false, "a", "b c  "},
        {"nmap a b", true, "a", "b"},
        {"nm  $1 [$1,x] y", true, "$1", "[$1,x] y"},
        {"a\tb", false, "a", "b"},
        {"a", false, "a", ""},
        {"\"x y\" z\\", false, "\"x", "y\" z\\"},
    };
    for (const auto& c : cases) {
        std::string in, out;
        split_nmap_arguments(c.raw, c.skip_first, in, out);
        EXPECT_EQ(in, c.in) << c.raw;
        EXPECT_EQ(out, c.out) << c.raw;
    }
    std::string in, out;
    // Both halves are over the limit, and each is cut to 259 characters on its own.
    const std::string long_in(300, 'i'), long_out(300, 'o');
    split_nmap_arguments((long_in + " " + long_out).c_str(), false, in, out);
    EXPECT_EQ(in, std::string(259, 'i'));
    EXPECT_EQ(out, std::string(259, 'o'));
}

TEST(NtransCommand, CountsUpAndTurnsOff)
{
    reset_program();
    const char* two[] = {"ntrans", "ab", "xy", nullptr};
    cmd_ntrans(3, two);
    EXPECT_EQ(live().ntrans_on, 1);
    EXPECT_EQ(live().reply_code, 1);
    EXPECT_EQ(translate_name("cab"), "cxy");

    const std::string long_word(20, 'k');
    const char* one[] = {"ntrans", long_word.c_str(), nullptr};
    cmd_ntrans(2, one);
    EXPECT_EQ(live().ntrans_on, 2);
    EXPECT_EQ(live().reply_code, 2);
    EXPECT_EQ(live().ntrans_in, std::string(16, 'k'));
    EXPECT_EQ(live().ntrans_out, "");

    testing::internal::CaptureStdout();
    const char* none[] = {"ntrans", nullptr};
    cmd_ntrans(1, none);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ntrans off.\n");
    EXPECT_EQ(live().ntrans_on, 0);
    EXPECT_EQ(live().reply_code, 0);
}

TEST(NmapCommand, TakesTemplatesFromTheUnsplitLine)
{
    reset_program();
    current_line().line_buffer = "nmap $1.$2 [$2,\"none\"] x";
    current_line().raw_arguments = current_line().line_buffer.c_str() + 5;
    const char* words[] = {"nmap", "$1.$2", "[$2,none]", "x", nullptr};
    cmd_nmap(4, words);
    EXPECT_EQ(live().nmap_on, 1);
    EXPECT_EQ(live().reply_code, 1);
    EXPECT_EQ(live().nmap_in, "$1.$2");
    EXPECT_EQ(live().nmap_out, "[$2,\"none\"] x");
    bool replaced = false;
    EXPECT_EQ(map_local_name("abc", &replaced), "\"none\" x");
    EXPECT_TRUE(replaced);

    // Through proxy the unsplit text starts at the command word.
    program().proxy_active = 1;
    current_line().line_buffer = "proxy nmap $1 $1.old";
    current_line().raw_arguments = current_line().line_buffer.c_str() + 6;
    const char* proxied[] = {"nmap", "$1", "$1.old", nullptr};
    cmd_nmap(3, proxied);
    program().proxy_active = 0;
    EXPECT_EQ(program().second.nmap_in, "$1");   // the command went to the second session
    EXPECT_EQ(program().second.nmap_out, "$1.old");

    testing::internal::CaptureStdout();
    const char* none[] = {"nmap", nullptr};
    cmd_nmap(1, none);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Nmap off.\n");
    EXPECT_EQ(live().nmap_on, 0);
    EXPECT_EQ(live().reply_code, 0);
}

}  // namespace
