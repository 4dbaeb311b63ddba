// Splitting command lines, looking commands up, and the layout of help.
#include <gtest/gtest.h>

#include "program_reset.h"

#include <string>
#include <vector>

#include "commands/handlers.h"
#include "interpreter/reader.h"
#include "state/state.h"

namespace {

std::vector<std::string> split(const std::string& line)
{
    current_line().line_buffer = line;
    split_line();
    std::vector<std::string> out;
    for (int i = 0; i < current_line().word_count; i++) out.emplace_back(current_line().word_list[i]);
    EXPECT_EQ(current_line().word_list[current_line().word_count], nullptr);
    return out;
}

// The text raw_arguments points at, or "(null)".
std::string raw() { return current_line().raw_arguments ? current_line().raw_arguments : "(null)"; }

// One input line with the words and the raw argument text it must give. A null raw_arguments is
// written as "(null)", which keeps it apart from an empty string.
struct split_case {
    const char* line;
    std::vector<std::string> words;
    const char* raw;
};

TEST(SplitLine, QuotingAndSpecialFirstCharacters)
{
    // The less obvious rows: an empty quoted word ends the word list, so get "" file gives only
    // get and no raw text, while get a "" b keeps a and its raw text still runs to the end of the
    // line. A leading ! or $ becomes a word of its own only in the very first column: "!dir" gives
    // two words, " !dir" gives one.
    const split_case cases[] = {
        {"", {}, "(null)"},
        {"   \t ", {}, "(null)"},
        {"get", {"get"}, "(null)"},
        {"get   ", {"get"}, "(null)"},
        {"  get a\tb  ", {"get", "a", "b"}, "a\tb  "},
        {"get \"my file\" local", {"get", "my file", "local"}, "\"my file\" local"},
        {"ab\"c d\"e", {"abc de"}, "(null)"},
        {"put \"open quote runs on", {"put", "open quote runs on"}, "\"open quote runs on"},
        {"get \"\" file", {"get"}, "(null)"},
        {"get a \"\" b", {"get", "a"}, "a \"\" b"},
        {"cd back\\slash", {"cd", "back\\slash"}, "back\\slash"},
        {"!dir", {"!", "dir"}, "dir"},
        {"$init", {"$", "init"}, "init"},
        {"$ m a b", {"$", "m", "a", "b"}, "m a b"},
        {"!", {"!"}, "(null)"},
        {" !dir", {"!dir"}, "(null)"},
        {"ls !x $y", {"ls", "!x", "$y"}, "!x $y"},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.line);
        // split has to run first in each round, because the next two checks read the state it
        // leaves in client and in the reader.
        EXPECT_EQ(split(c.line), c.words);
        EXPECT_EQ(raw(), c.raw);
        EXPECT_FALSE(split_line_overflowed());
    }
}

TEST(SplitLine, StopsAtAnEmbeddedNul)
{
    // The length 9 is passed because a string built from the bare literal would already end at the
    // NUL, and split_line would never meet it.
    EXPECT_EQ(split(std::string("get a\0b c", 9)), (std::vector<std::string>{"get", "a"}));
}

TEST(SplitLine, KeepsNineteenWordsAndReportsMore)
{
    std::string line;
    // Builds w0 to w18, each followed by a blank. The blank after w18 must not count as the start
    // of a twentieth word.
    for (int i = 0; i < 19; i++) line += "w" + std::to_string(i) + " ";
    EXPECT_EQ(split(line).size(), 19u);
    EXPECT_FALSE(split_line_overflowed());
    // The line already ends in a blank, so this text becomes word twenty, one more than is kept.
    line += "extra";
    std::vector<std::string> words = split(line);
    EXPECT_EQ(words.size(), 19u);
    // The surplus word is dropped, neither joined to the last one kept nor put in its place.
    EXPECT_EQ(words.back(), "w18");
    EXPECT_TRUE(split_line_overflowed());
    // A line of 100 one-letter words fits the line buffer; nothing overflows.
    std::string many;
    for (int i = 0; i < 100; i++) many += "x ";
    EXPECT_EQ(split(many).size(), 19u);
    EXPECT_TRUE(split_line_overflowed());
    // The flag describes the latest line only, so a short line after an overflowing one must clear
    // it.
    split("ls");
    EXPECT_FALSE(split_line_overflowed());
}

TEST(LookupCommand, ExactPrefixAmbiguousAndUnknown)
{
    struct lookup_case {
        const char* word;
        const char* found;  // nullptr: not found; "AMBIGUOUS"
    };
    // An exact name wins over longer names that start with it: cd is found although cdup exists,
    // while cdu can only be cdup. cl fits both clear and close, and pro fits prompt, protect and
    // proxy, so they are ambiguous. The empty word is a prefix of every name. Case matters, and a
    // word longer than the name, such as quitx, does not match.
    const lookup_case cases[] = {
        {"cd", "cd"},          {"cdu", "cdup"},      {"s", "AMBIGUOUS"}, {"c", "AMBIGUOUS"},
        {"cl", "AMBIGUOUS"},   {"clo", "close"},     {"x", nullptr},     {"?", "?"},
        {"!", "!"},            {"$", "$"},           {"disc", "disconnect"},
        {"get", "get"},        {"ge", "get"},        {"Get", nullptr},   {"quitx", nullptr},
        {"mdi", "mdir"},       {"m", "AMBIGUOUS"},   {"verb", "verbose"}, {"", "AMBIGUOUS"},
        {"proxy", "proxy"},    {"prox", "proxy"},    {"pro", "AMBIGUOUS"},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.word);
        const command_entry* e = lookup_command(c.word);
        if (c.found == nullptr) {
            EXPECT_EQ(e, nullptr);
        } else if (std::string(c.found) == "AMBIGUOUS") {
            // An ambiguous word yields the special pointer ambiguous_command, which is compared by
            // address and is distinct from the null of an unknown word.
            EXPECT_EQ(e, ambiguous_command);
        } else {
            ASSERT_NE(e, nullptr);
            // Both ASSERTs leave the test before e->name is read from a result that is not a real
            // table entry.
            ASSERT_NE(e, ambiguous_command);
            EXPECT_STREQ(e->name, c.found);
        }
    }
}

// The checks the reader, macro lines and proxy share: a command needing a connection is
// refused only while the live one is not connected, and only when the caller asks.
TEST(ChooseCommand, RefusalsAndTheConnectionCheck)
{
    struct choose_case {
        const char* word;
        int connected;
        bool check_connection;
        command_check check;
        const char* name;       // of the entry handed back, nullptr for none
        const char* refusal;
    };
    const choose_case cases[] = {
        {"s", 1, true, command_check::ambiguous, nullptr, "?Ambiguous command\n"},
        {"x", 1, true, command_check::invalid, nullptr, "?Invalid command\n"},
        {"ge", 0, true, command_check::not_connected, "get", "Not connected.\n"},
        {"get", 0, false, command_check::found, "get", ""},
        {"get", 1, true, command_check::found, "get", ""},
        {"lcd", 0, true, command_check::found, "lcd", ""},
    };
    const int saved = live().is_connected;
    for (const choose_case& c : cases) {
        SCOPED_TRACE(c.word);
        live().is_connected = c.connected;
        const command_choice choice = choose_command(c.word, c.check_connection);
        EXPECT_EQ(choice.check, c.check);
        if (c.name == nullptr) {
            EXPECT_EQ(choice.entry, nullptr);
        } else {
            ASSERT_NE(choice.entry, nullptr);
            EXPECT_STREQ(choice.entry->name, c.name);
        }
        EXPECT_STREQ(command_refusal(choice.check), c.refusal);
    }
    live().is_connected = saved;
}

// Calls cmd_help as the reader would, with a word count and a null-terminated list, and returns
// what it printed. The vector is taken by value so the null can be appended to it.
std::string help_output(std::vector<const char*> words)
{
    words.push_back(nullptr);
    testing::internal::CaptureStdout();
    // The count leaves out the null entry just added.
    cmd_help(static_cast<int>(words.size()) - 1, words.data());
    // Text still held in the stdio buffer would miss the capture without this flush.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(Help, ColumnLayout)
{
    program().proxy_active = 0;
    const std::string expected =
        "Commands may be abbreviated.  Commands are:\n\n"
        "!\t\tcr\t\tmdir\t\tprotect\t\tsafe\n"
        "$\t\tdelete\t\tmget\t\tproxy\t\tsend\n"
        "account\t\tdebug\t\tmkdir\t\tsendport\tsite\n"
        "append\t\tdir\t\tmls\t\tput\t\tsize\n"
        "ascii\t\tdisconnect\tmode\t\tpwd\t\tstatus\n"
        "bell\t\tform\t\tmodtime\t\tquit\t\tstruct\n"
        "binary\t\tget\t\tmput\t\tquote\t\tsystem\n"
        "bye\t\tglob\t\tnewer\t\trecv\t\tsunique\n"
        "case\t\thash\t\tnmap\t\treget\t\ttenex\n"
        "ccc\t\thelp\t\tnlist\t\trstatus\t\ttrace\n"
        "cd\t\tidle\t\tntrans\t\trhelp\t\ttype\n"
        "cdup\t\timage\t\topen\t\trename\t\tuser\n"
        "chmod\t\tlcd\t\tpassive\t\treset\t\tumask\n"
        "clear\t\tls\t\tpipeline\trestart\t\tverbose\n"
        "close\t\tmacdef\t\tprivate\t\trmdir\t\t?\n"
        "cprotect\tmdelete\t\tprompt\t\trunique\n";
    EXPECT_EQ(help_output({"help"}), expected);
}

TEST(Help, UnderProxyBlanksTheCommandsNotAllowedThere)
{
    program().proxy_active = 1;
    std::string out = help_output({"?"});
    program().proxy_active = 0;
    const std::string expected =
        "Commands may be abbreviated.  Commands are:\n\n"
        " \t\t  \t\tmdir\t\tprotect\t\tsafe\n"
        " \t\tdelete\t\tmget\t\tproxy\t\tsend\n"
        "account\t\t     \t\tmkdir\t\t        \tsite\n"
        "append\t\tdir\t\tmls\t\tput\t\tsize\n"
        "ascii\t\tdisconnect\tmode\t\tpwd\t\tstatus\n"
        "    \t\tform\t\tmodtime\t\t    \t\tstruct\n"
        "binary\t\tget\t\tmput\t\tquote\t\tsystem\n"
        "   \t\t    \t\tnewer\t\trecv\t\tsunique\n"
        "case\t\t    \t\tnmap\t\treget\t\ttenex\n"
        "ccc\t\thelp\t\tnlist\t\trstatus\t\t     \n"
        "cd\t\tidle\t\tntrans\t\trhelp\t\ttype\n"
        "cdup\t\timage\t\topen\t\trename\t\tuser\n"
        "chmod\t\t   \t\t       \t\treset\t\tumask\n"
        "clear\t\tls\t\t        \trestart\t\t       \n"
        "close\t\t      \t\tprivate\t\trmdir\t\t?\n"
        "cprotect\tmdelete\t\t      \t\trunique\n";
    EXPECT_EQ(out, expected);
}

TEST(Help, NamedCommands)
{
    // Each name is answered in the order given, and a bad one does not stop those after it. Names
    // are padded to ten positions before the tab, so open gets six blanks. site also prints a hint
    // line.
    EXPECT_EQ(help_output({"help", "open", "cd", "x", "c", "site"}),
              "open      \tconnect to remote ftp\n"
              "cd        \tchange remote working directory\n"
              "?Invalid help command x\n"
              "?Ambiguous help command c\n"
              "site      \tsend site specific command to remote server\n"
              "\t\tTry \"rhelp site\" or \"site help\" for more information\n");
}

}  // namespace
