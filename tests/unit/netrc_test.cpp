// The .netrc reader, as a table of files and what each yields.
#include <gtest/gtest.h>

#include "program_reset.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "interpreter/macros.h"
#include "state/state.h"
#include "local/netrc.h"

namespace {

// A temporary HOME for one test.
class NetrcTest : public ::testing::Test {
protected:
    std::string home;
    std::string saved_home;
    // Tells an unset HOME from an empty one, so that TearDown can put back exactly what was there.
    bool had_home = false;

    void SetUp() override
    {
        reset_program();
        macros = macro_store{};   // the macro store lives beside the client state
        // A writable array, because mkdtemp replaces the six X characters in place; home then
        // takes the finished path.
        char tmpl[] = "/tmp/netrc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        if (const char* h = getenv("HOME")) {
            had_home = true;
            saved_home = h;
        }
        setenv("HOME", home.c_str(), 1);
    }
    // The file goes first, since rmdir refuses a directory that still holds something. In a test
    // that wrote no .netrc the unlink fails and its result is ignored.
    void TearDown() override
    {
        unlink((home + "/.netrc").c_str());
        rmdir(home.c_str());
        if (had_home) setenv("HOME", saved_home.c_str(), 1);
        else unsetenv("HOME");
        reset_program();
    }
    // Replaces the .netrc in the temporary HOME. The stream is a temporary object, so it is
    // flushed and closed at the end of its statement, before the mode is set and the reader opens
    // the file.
    void write_netrc(const std::string& text, mode_t mode = 0600)
    {
        std::string path = home + "/.netrc";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        // An explicit chmod gives the exact mode whatever the umask is, and also when the file
        // exists from an earlier row. Coming after the write, it allows even mode 0000.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // What one run of the reader left behind: result is 0 for success and -1 for failure, values
    // holds the fields after the run, and out and err hold the captured output.
    struct outcome {
        int result;
        netrc_values values;
        std::string out, err;
    };
    // Runs the reader on a copy of start, which serves as both input and output: fields filled
    // beforehand stand for values known before the file is read. The official host name and the
    // proxy flag come from the program state, so a test sets those before calling this.
    outcome read(const char* host, netrc_values start = {})
    {
        outcome o;
        o.values = start;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        o.result = read_netrc(host, live().host_name.c_str(), program().proxy_active != 0, o.values) ? 0 : -1;
        fflush(stdout);
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }
    // Splits the stored text of macro i into its lines. Each line ends with a NUL and text_end is
    // inclusive. For "cd /pub" at offset 0 the next line starts at 0 + 7 + 1 = 8, and after the
    // eight characters of "  get $1" p is 17, past the end. A macro whose start lies beyond its
    // end yields no lines.
    std::vector<std::string> macro_lines(int i)
    {
        const macro_entry& m = macros.table[i];
        std::vector<std::string> lines;
        std::size_t p = m.text_start;
        // The second condition keeps p inside the text array even if text_end is wrong.
        while (p <= m.text_end && p < macro_text_size) {
            std::string line(&macros.text[p]);
            lines.push_back(line);
            p += line.size() + 1;
        }
        return lines;
    }
};

// One row of the table below. A null file means the loop builds one around a long password, and a
// null password means that 99 characters are expected back.
struct value_case {
    const char* name;
    const char* file;
    mode_t mode;
    const char* host;
    const char* host_name;   // official name of the connection
    int result;
    const char* login;
    const char* password;
    const char* account;
    const char* err;         // expected standard error, exactly
};

TEST_F(NetrcTest, EntriesAndValues)
{
    // The mode matters when the matching entry gives a secret: with 0644 a lone login passes, and
    // so does a password for anonymous, but an account is refused even then. A refused row still
    // expects the login that was read before the failure.
    const value_case cases[] = {
        {"plain entry", "machine h login u password p account a\n", 0600, "h", "", 0, "u", "p", "a", ""},
        {"machine name ignores case", "machine HoSt login u\n", 0600, "host", "", 0, "u", "", "", ""},
        {"official name matches", "machine h.example login u\n", 0600, "h", "h.example", 0, "u", "", "", ""},
        {"no entry applies", "machine other login u\n", 0600, "h", "", 0, "", "", "", ""},
        {"first of two entries", "machine h login one\nmachine h login two\n", 0600, "h", "", 0, "one", "", "", ""},
        {"default before the host wins", "default login d\nmachine h login u\n", 0600, "h", "", 0, "d", "", "", ""},
        {"default after other hosts", "machine x login x\ndefault login d password q\n", 0600, "h", "", 0, "d", "q", "", ""},
        {"reading stops at the next entry", "machine h login u\nmachine x password p\n", 0644, "h", "", 0, "u", "", "", ""},
        {"commas and tabs separate", "machine,h,\tlogin,u,password,p\n", 0600, "h", "", 0, "u", "p", "", ""},
        {"quotes keep blanks and commas", "machine h login u password \"a b,c\"\n", 0600, "h", "", 0, "u", "a b,c", "", ""},
        {"backslash takes the next character", "machine h login u password a\\\"b\\ c\n", 0600, "h", "", 0, "u", "a\"b c", "", ""},
        {"backslash inside quotes", "machine h password \"x\\\"y\"\n", 0600, "h", "", 0, "", "x\"y", "", ""},
        {"passwd is password", "machine h passwd p\n", 0600, "h", "", 0, "", "p", "", ""},
        {"empty quoted token ends the file", "machine h login u \"\" password p\n", 0600, "h", "", 0, "u", "", "", ""},
        {"keyword as machine name is skipped", "machine login u password p\n", 0600, "login", "", 0, "", "", "", ""},
        {"unknown keyword is reported", "machine h bogus login u\n", 0600, "h", "", 0, "u", "", "",
         "Unknown .netrc keyword bogus\n"},
        {"open password refused", "machine h login u password p\n", 0644, "h", "", -1, "u", "", "",
         "Error - .netrc file not correct mode.\nRemove password or correct mode.\n"},
        {"open password of anonymous accepted", "machine h login anonymous password me@\n", 0644, "h", "", 0,
         "anonymous", "me@", "", ""},
        {"open account refused even for anonymous", "machine h login anonymous account a\n", 0640, "h", "", -1,
         "anonymous", "", "", "Error - .netrc file not correct mode.\nRemove account or correct mode.\n"},
        {"login without a value", "machine h login", 0600, "h", "", 0, "", "", "", ""},
        {"token of 99 characters", nullptr, 0600, "h", "", 0, "u", nullptr, "", ""},
        {"token of 100 characters is refused", nullptr, 0600, "h", "", -1, "u", "", "",
         "Error - .netrc token longer than 99 characters.\n"},
    };
    const std::string p99(99, 'p');
    for (const value_case& k : cases) {
        SCOPED_TRACE(k.name);
        // SetUp runs once for the whole table, so each row needs its own reset, done before the
        // row's host name is set.
        reset_program();
        live().host_name = k.host_name;
        std::string file = k.file ? k.file : "";
        std::string password = k.password ? k.password : p99;
        // The expected result picks the side of the limit: 99 characters for success, 100 for
        // failure.
        if (!k.file) file = "machine h login u password " + (k.result == 0 ? p99 : p99 + "p") + "\n";
        write_netrc(file, k.mode);
        outcome o = read(k.host);
        EXPECT_EQ(o.result, k.result);
        EXPECT_EQ(o.values.login, k.login);
        EXPECT_EQ(o.values.password, password);
        EXPECT_EQ(o.values.account, k.account);
        EXPECT_EQ(o.err, k.err);
    }
}

// With the login "me" given, the first entry for h is passed over because it names "other", and
// the second supplies password and account.
TEST_F(NetrcTest, ValuesAlreadyKnownAreKeptAndTheLoginMustMatch)
{
    write_netrc("machine h login other password x\nmachine h login me password mine account acc\n");
    netrc_values start;
    start.login = "me";
    outcome o = read("h", start);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.values.login, "me");
    EXPECT_EQ(o.values.password, "mine");
    EXPECT_EQ(o.values.account, "acc");

    // A password known beforehand wins over "mine" in the matching entry.
    start.password = "given";
    o = read("h", start);
    EXPECT_EQ(o.values.password, "given");
}

// Neither case is a failure: a missing file gives 0 silently, an unreadable one gives 0 with the
// system's message on standard error.
TEST_F(NetrcTest, MissingFileAndUnreadableFile)
{
    outcome o = read("h");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out + o.err, "");

    if (geteuid() != 0) {  // root reads any file
        write_netrc("machine h login u\n", 0000);
        o = read("h");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.values.login, "");
        EXPECT_EQ(o.err, home + "/.netrc: Permission denied\n");
    }
}

TEST_F(NetrcTest, WithoutHomeTheCurrentDirectoryIsRead)
{
    write_netrc("machine h login here\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(home.c_str()), 0);
    unsetenv("HOME");
    outcome o = read("h");
    // Goes back before the checks, so that the process does not stay in a directory that TearDown
    // removes.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.values.login, "here");
}

TEST_F(NetrcTest, MacrosAreStoredBackToBack)
{
    write_netrc(
        "machine h login u\n"
        "macdef init\n"
        "cd /pub\n"
        "  get $1\n"
        "\n"
        "macdef empty\n"
        "\n"
        "macdef longername12 trailing words\n"
        "ls\n"
        "\n"
        "password p\n");
    outcome o = read("h");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(o.values.password, "p");  // reading goes on after the macros
    ASSERT_EQ(macros.count, 3);
    EXPECT_EQ(macros.table[0].name, "init");
    EXPECT_EQ(macro_lines(0), (std::vector<std::string>{"cd /pub", "  get $1"}));
    EXPECT_EQ(macros.table[0].text_start, 0u);
    EXPECT_EQ(macros.table[1].name, "empty");
    // An empty macro is stored as a range whose start is one past its end. It takes no room, so
    // the third macro starts at the same offset.
    EXPECT_GT(macros.table[1].text_start, macros.table[1].text_end);
    EXPECT_EQ(macros.table[1].text_start, macros.table[0].text_end + 1);
    // The name is cut to nine characters, and the words after it on the macdef line are dropped.
    EXPECT_EQ(macros.table[2].name, "longernam");
    EXPECT_EQ(macros.table[2].text_start, macros.table[1].text_start);
    EXPECT_EQ(macro_lines(2), (std::vector<std::string>{"ls"}));
}

// The macdef belongs to machine x, so its body is passed over and the search still reaches the
// entry for h.
TEST_F(NetrcTest, MacroOfAnotherEntryIsNotLoaded)
{
    write_netrc("machine x\nmacdef m\nls\n\nmachine h login u\n");
    outcome o = read("h");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.values.login, "u");
    EXPECT_EQ(macros.count, 0);
}

// Here out is the expected standard output, where these messages go, unlike the standard error of
// value_case.
struct macro_error_case {
    const char* name;
    const char* file;
    const char* out;
};

TEST_F(NetrcTest, MacroErrors)
{
    // 5000 characters in one line overflow the 4K store. The string is a named local because the
    // table keeps a pointer into it.
    const std::string big = "machine h\nmacdef big\n" + std::string(5000, 'x') + "\n\n";
    const macro_error_case cases[] = {
        {"no name", "machine h macdef\nls\n\n", "Missing macdef name argument.\n"},
        {"no name at the end", "machine h macdef   ", "Missing macdef name argument.\n"},
        {"end of file in the name", "machine h macdef abc", "Macro definition missing null line terminator.\n"},
        {"end of file in the body", "machine h macdef m\nls\n", "Macro definition missing null line terminator.\n"},
        {"full text store", big.c_str(), "4K macro buffer exceeded\n"},
    };
    for (const macro_error_case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_program();
        write_netrc(k.file);
        outcome o = read("h");
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out, k.out);
        // A definition that fails is not counted, even when its name and part of its body were
        // read.
        EXPECT_EQ(macros.count, 0);
    }
}

// Macros m0 to m15 fill the table and m16 makes the reading fail, while the sixteen already stored
// remain.
TEST_F(NetrcTest, SeventeenthMacroIsRefused)
{
    std::string file = "machine h\n";
    for (int i = 0; i < 17; i++) file += "macdef m" + std::to_string(i) + "\nls\n\n";
    write_netrc(file);
    outcome o = read("h");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "Limit of 16 macros have already been defined\n");
    EXPECT_EQ(macros.count, 16);
}

// With the proxy flag set, macdef ends the reading as a success: the login before it is kept,
// while the macro and the password after it are not taken.
TEST_F(NetrcTest, MacdefOnTheSecondConnectionEndsTheReading)
{
    program().proxy_active = 1;
    write_netrc("machine h login u macdef m\nls\n\npassword p\n");
    outcome o = read("h");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.values.login, "u");
    EXPECT_EQ(o.values.password, "");
    EXPECT_EQ(macros.count, 0);
}

}  // namespace
