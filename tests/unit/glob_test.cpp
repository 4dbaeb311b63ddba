// Wildcard expansion against a small directory tree made for each test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "local/glob.h"
#include "platform/interrupt.h"
#include "platform/system.h"

namespace {

class GlobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/glob_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        const char* home = getenv("HOME");
        old_home_ = home ? home : "";
        setenv("HOME", "/home/tester", 1);
        for (const char* f : {"a.c", "b.c", "a.h", "B", "A", "c.txt", ".hidden", "!x", "abc"}) touch(f);
        mkdir("d1", 0755);
        mkdir("d2", 0755);
        touch("d1/x");
        touch("d2/y");
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
        setenv("HOME", old_home_.c_str(), 1);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void touch(const char* name) { std::ofstream(name).put('x'); }

    std::string dir_, old_cwd_, old_home_;
};

struct glob_case {
    const char* word;
    bool listed;
    std::vector<std::string> names;
    const char* error;
};

TEST_F(GlobTest, MatchingTable)
{
    const glob_case cases[] = {
        // No special characters: the word itself, whether or not it exists.
        {"missing.file", true, {"missing.file"}, ""},
        {"{", true, {"{"}, ""},
        {"{}", true, {"{}"}, ""},
        // Patterns.
        {"*.c", true, {"a.c", "b.c"}, ""},
        {"*.zip", false, {}, ""},
        {"?", true, {"A", "B"}, ""},
        {"??", true, {"!x", "d1", "d2"}, ""},
        {"[a-c]*", true, {"a.c", "a.h", "abc", "b.c", "c.txt"}, ""},
        {"[!a]*", true, {"!x", "a.c", "a.h", "abc"}, ""},
        {"[AB]", true, {"A", "B"}, ""},
        {"[ab.c", false, {}, ""},
        {"*.[ch", true, {"a.c", "a.h", "b.c"}, ""},
        {"*.{h,c}", true, {"a.c", "a.h", "b.c"}, ""},
        // Braces keep their written order, each alternative sorted by itself.
        {"{b,a}.txt", true, {"b.txt", "a.txt"}, ""},
        {"{b*,a*}", true, {"b.c", "a.c", "a.h", "abc"}, ""},
        {"x{1,{2,3}}y", true, {"x1y", "x2y", "x3y"}, ""},
        {"{a,b", true, {"a"}, ""},
        // Components.
        {"d*/x", true, {"d1/x"}, ""},
        {"d*/*", true, {"d1/x", "d2/y"}, ""},
        {"*/", true, {"d1/", "d2/"}, ""},
        {"d1/?", true, {"d1/x"}, ""},
        {"nodir/*", false, {}, "Bad directory components"},
        // The home directory.
        {"~", true, {"/home/tester"}, ""},
        {"~/x", true, {"/home/tester/x"}, ""},
        {"~a.txt", true, {"~a.txt"}, ""},
    };
    for (const glob_case& c : cases) {
        std::vector<std::string> names;
        std::string error = "stale";
        bool listed = expand_wildcards(c.word, names, error);
        EXPECT_EQ(listed, c.listed) << c.word;
        EXPECT_EQ(names, c.names) << c.word;
        EXPECT_EQ(error, c.error) << c.word;
    }
}

TEST_F(GlobTest, HiddenNamesNeedALeadingDot)
{
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(expand_wildcards(".*", names, error));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden"}));
    ASSERT_TRUE(expand_wildcards("*", names, error));
    for (const std::string& n : names) EXPECT_NE(n[0], '.') << n;
}

TEST_F(GlobTest, UserHomeFromTheUserDatabase)
{
    std::string root_home = platform::home_of_user("root");
    ASSERT_FALSE(root_home.empty());
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(expand_wildcards("~root/x", names, error));
    EXPECT_EQ(names, std::vector<std::string>{root_home + "/x"});
    // An unknown user leaves the word as it is.
    ASSERT_TRUE(expand_wildcards("~no_such_user_here/x", names, error));
    EXPECT_EQ(names, std::vector<std::string>{"~no_such_user_here/x"});
}

TEST_F(GlobTest, LimitsGiveTheirErrorTexts)
{
    std::vector<std::string> names;
    std::string error;
    std::string many = "{";
    for (int i = 0; i < 7000; i++) many += (i ? "," : "") + std::to_string(i);
    many += "}";
    expand_wildcards(many, names, error);
    EXPECT_EQ(error, "Arguments too long");
    EXPECT_EQ(names.size(), 6825u);

    std::string long_path = "{" + std::string(10300, 'p') + "}";
    expand_wildcards(long_path, names, error);
    EXPECT_EQ(error, "Pathname too long");
    for (const std::string& n : names) EXPECT_LE(n.size(), 10239u);

    // The next expansion starts without an error.
    ASSERT_TRUE(expand_wildcards("*.c", names, error));
    EXPECT_EQ(error, "");
}

// Each name comes back once however many ways the pattern could match it: a run of "*",
// several "*" around a letter, a linked directory. "." and ".." are not directories that a
// pattern walks into.
TEST_F(GlobTest, EachNameOnceAndNoWalkIntoDotOrDotDot)
{
    for (const char* d : {"a", "aaa", ".hid"}) ASSERT_EQ(mkdir(d, 0755), 0);
    for (const char* f : {"a/x.c", "aaa/x.c", ".hid/x.c"}) touch(f);
    ASSERT_EQ(symlink("aaa", "link"), 0);

    const glob_case cases[] = {
        {"**/x.c", true, {"a/x.c", "aaa/x.c", "link/x.c"}, ""},
        {"*a*/x.c", true, {"a/x.c", "aaa/x.c"}, ""},
        {"*a*a*/", true, {"aaa/"}, ""},
        {"l*/x.c", true, {"link/x.c"}, ""},
        {"*{a,k}/x.c", true, {"a/x.c", "aaa/x.c", "link/x.c"}, ""},
        {".*/", true, {".hid/"}, ""},
        {".*/x.c", true, {".hid/x.c"}, ""},
        {"d1/.*/x", false, {}, ""},
        {"*/.*/*", false, {}, ""},
        // The last component still lists "." and "..".
        {"d1/.*", true, {"d1/.", "d1/.."}, ""},
    };
    for (const glob_case& c : cases) {
        std::vector<std::string> names;
        std::string error = "stale";
        bool listed = expand_wildcards(c.word, names, error);
        EXPECT_EQ(listed, c.listed) << c.word;
        EXPECT_EQ(names, c.names) << c.word;
        EXPECT_EQ(error, c.error) << c.word;
    }
}

// A directory is read once per place in the pattern, however many "*" precede the "/".
TEST_F(GlobTest, EachDirectoryIsReadOnce)
{
    ASSERT_EQ(mkdir("a_rather_long_directory_name", 0755), 0);
    touch("a_rather_long_directory_name/x");
    const std::vector<std::string> expected = {"a_rather_long_directory_name/x", "d1/x", "d2/y"};
    for (int stars : {1, 2, 3, 40}) {
        const std::string word = std::string(static_cast<std::size_t>(stars), '*') + "/*";
        std::vector<std::string> names;
        std::string error;
        const std::size_t before = wildcard_directory_reads();
        ASSERT_TRUE(expand_wildcards(word, names, error)) << word;
        // The current directory and the three below it.
        EXPECT_EQ(wildcard_directory_reads() - before, 4u) << word;
        EXPECT_EQ(names, expected) << word;
        EXPECT_EQ(error, "") << word;
    }
}

// Patterns whose backtracking would take minutes if each "*" tried every split anew (the
// test's time-out catches that).
TEST_F(GlobTest, ManyStarsInANameMatchWithoutBlowingUp)
{
    touch(std::string(30, 'a').c_str());
    touch((std::string(60, 'a') + "z").c_str());
    std::string spread;
    for (int i = 0; i < 12; i++) spread += "*a";
    const std::string run_q = std::string(40, '*') + "q", run_z = std::string(40, '*') + "z";
    const std::string spread_q = spread + "*q", spread_z = spread + "*z", spread_end = spread + "*";
    const glob_case cases[] = {
        {run_q.c_str(), false, {}, ""},
        {run_z.c_str(), true, {std::string(60, 'a') + "z"}, ""},
        {spread_q.c_str(), false, {}, ""},
        {spread_z.c_str(), true, {std::string(60, 'a') + "z"}, ""},
        {spread_end.c_str(), true, {std::string(30, 'a'), std::string(60, 'a') + "z"}, ""},
    };
    for (const glob_case& c : cases) {
        std::vector<std::string> names;
        std::string error;
        EXPECT_EQ(expand_wildcards(c.word, names, error), c.listed) << c.word;
        EXPECT_EQ(names, c.names) << c.word;
        EXPECT_EQ(error, c.error) << c.word;
    }
}

// Once the list is full nothing more is read: the caller drops the names anyway.
TEST_F(GlobTest, WalkStopsAtTheNameLimit)
{
    std::string word = "{";
    for (int i = 0; i < 7000; i++) word += std::to_string(i) + ",";
    word += "d*/*,*/*}";
    std::vector<std::string> names;
    std::string error;
    std::size_t before = wildcard_directory_reads();
    expand_wildcards(word, names, error);
    EXPECT_EQ(error, "Arguments too long");
    EXPECT_EQ(wildcard_directory_reads() - before, 0u);

    // Filled by the entries of one directory: the later alternatives read nothing.
    ASSERT_EQ(mkdir("many", 0755), 0);
    for (int i = 0; i < 7000; i++) touch(("many/" + std::to_string(i)).c_str());
    before = wildcard_directory_reads();
    expand_wildcards("{many/*,d*/*,*/*}", names, error);
    EXPECT_EQ(error, "Arguments too long");
    EXPECT_EQ(wildcard_directory_reads() - before, 1u);
}

// Twelve "{,,,,}" make 244 million words. Tried against each entry after a "*", or looked for
// below a matched directory, they would keep the client busy for hours; the expansion stops
// at its bound with a message and no names.
TEST_F(GlobTest, MultiplyingBraceGroupsAreBounded)
{
    std::string groups;
    for (int i = 0; i < 12; i++) groups += "{,,,,}";
    for (const std::string& word : {"*" + groups + "q", "d*/" + groups + "q"}) {
        std::vector<std::string> names;
        std::string error;
        EXPECT_FALSE(expand_wildcards(word, names, error)) << word;
        EXPECT_EQ(error, "Too many brace alternatives") << word;
        EXPECT_TRUE(names.empty()) << word;
    }
}

// Brace expansion takes an interrupt even where it reads no directory.
TEST_F(GlobTest, BraceExpansionTakesAnInterrupt)
{
    interrupts::install();
    std::vector<std::string> names;
    std::string error;
    const bool interrupted = interrupts::run_interruptible([&] {
        raise(SIGINT);
        expand_wildcards("x{1,2}", names, error);
    });
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(interrupts::pending());
}

}  // namespace

// A directory that links to itself twice doubles the walk at each "*/": twenty of them would
// read a million directories. The walk gives up at its bound with a message (found by
// fuzzing: such a word kept the client busy for minutes, deaf to Ctrl-C).
TEST_F(GlobTest, AWalkThroughDirectoryLoopsIsBounded)
{
    ASSERT_EQ(symlink(".", "d1/s1"), 0);
    ASSERT_EQ(symlink(".", "d1/s2"), 0);
    std::string word = "d1/";
    for (int i = 0; i < 20; i++) word += "*/";
    word += "nothing";
    std::vector<std::string> names;
    std::string error;
    const std::size_t before = wildcard_directory_reads();
    EXPECT_FALSE(expand_wildcards(word, names, error));
    EXPECT_EQ(error, "Too many directories to search");
    EXPECT_TRUE(names.empty());
    EXPECT_LE(wildcard_directory_reads() - before, 100000u);

    // A loop walked to a modest depth still expands in full.
    EXPECT_TRUE(expand_wildcards("d1/s*/s*/x", names, error));
    EXPECT_EQ(names, (std::vector<std::string>{"d1/s1/s1/x", "d1/s1/s2/x", "d1/s2/s1/x", "d1/s2/s2/x"}));
    EXPECT_EQ(error, "");
}
