// Tab completion: what kind of word the cursor is in, and the text that completes it in the
// form the reader splits back into the same word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpreter/completion.h"
#include "interpreter/reader.h"
#include "state/state.h"

namespace {

using completion::word_kind;

// The completed line: the typed line with its last word replaced, as the editor does it.
std::string completed(const std::string& typed, const std::vector<std::string>& names)
{
    const completion::word_at_cursor w = completion::analyse(typed);
    const completion::edit e = completion::complete(w, names);
    if (!e.changed) return typed;
    return typed.substr(0, w.start) + e.replacement;
}

// Splits a line as the reader does.
std::vector<std::string> reader_words(const std::string& line)
{
    client.line_buffer = line;
    split_line();
    std::vector<std::string> out;
    for (int i = 0; i < client.word_count; i++) out.emplace_back(client.word_list[i]);
    return out;
}

}  // namespace

TEST(Completion, KindOfWordFollowsTheCommand)
{
    struct { const char* line; word_kind kind; } cases[] = {
        {"", word_kind::command},
        {"sta", word_kind::command},
        {"get ", word_kind::remote},
        {"get a ", word_kind::local},
        {"get a b ", word_kind::none},
        {"put x", word_kind::local},
        {"put x ", word_kind::remote},
        {"se x y", word_kind::none},           // ambiguous command word
        {"mget a b c", word_kind::remote},
        {"mput a b c", word_kind::local},
        {"chmod 644 ", word_kind::remote},
        {"proxy get ", word_kind::remote},
        {"proxy ", word_kind::command},
        {"help ", word_kind::command},
        {"open ", word_kind::none},
        {"get \"my f", word_kind::remote},
        {"get \"a b\" ", word_kind::local},
        {"lc ", word_kind::local},             // unique prefix of lcd
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(completion::analyse(c.line).kind), static_cast<int>(c.kind)) << c.line;
}

TEST(Completion, NamesWithBlanksComeBackAsOneWord)
{
    const std::vector<std::string> names = {"my file.txt", "other", "my files", "plain"};
    struct { const char* typed; const char* expect; } cases[] = {
        {"get pl", "get plain "},
        {"get my", "get \"my file"},               // common part, the quote left open
        {"get my file.", "get my file."},          // unquoted, the blank began a new word
        {"get \"my file.", "get \"my file.txt\" "},
        {"get \"pl", "get \"plain\" "},
        {"get zz", "get zz"},                      // nothing matches: unchanged
        {"get ", "get "},                          // several, nothing in common
    };
    for (const auto& c : cases) EXPECT_EQ(completed(c.typed, names), c.expect) << c.typed;
    // What the reader makes of a completed line is the name itself.
    EXPECT_EQ(reader_words(completed(completed("get my", names) + ".", names)),
              (std::vector<std::string>{"get", "my file.txt"}));
}

TEST(Completion, SeveralMatchesAreListedAndUnusableNamesLeftOut)
{
    const completion::word_at_cursor w = completion::analyse("get o");
    const completion::edit e = completion::complete(w, {"one", "other", "o\"dd", "o\nx"});
    EXPECT_FALSE(e.changed);
    EXPECT_EQ(e.matches, (std::vector<std::string>{"one", "other"}));
}

TEST(Completion, DirectoriesGetNoBlankAndCommandsComplete)
{
    EXPECT_EQ(completed("lcd sr", {"src/"}), "lcd src/");
    EXPECT_EQ(completed("sta", completion::command_candidates()), "status ");
    EXPECT_EQ(completed("mk", completion::command_candidates()), "mkdir ");
}
