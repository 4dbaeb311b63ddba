// Tab completion: what kind of word the cursor is in, and the text that completes it in the
// form the reader splits back into the same word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpreter/completion.h"
#include "interpreter/reader.h"
#include "interpreter/remote_names.h"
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
    current_line().line_buffer = line;
    split_line();
    std::vector<std::string> out;
    for (int i = 0; i < current_line().word_count; i++) out.emplace_back(current_line().word_list[i]);
    return out;
}

// A connection whose listing and identity a test sets; counts the listings asked for. A
// listing can drop the connection, as a lost control connection does.
struct fake_remote : remote_names::provider {
    bool connected = true;
    remote_names::connection_id id{0, 5, "host"};
    std::vector<std::string> names = {"a", "b"};
    bool listing_works = true;
    bool listing_drops_connection = false;
    int listings = 0;

    bool connection(remote_names::connection_id& out) const override
    {
        if (connected) out = id;
        return connected;
    }
    bool list(std::vector<std::string>& out) override
    {
        listings++;
        if (listing_drops_connection) connected = false;
        if (listing_works) out = names;
        return listing_works;
    }
};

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

TEST(Completion, RemoteNamesAreListedOncePerConnectionUntilInvalidated)
{
    remote_names::invalidate();
    fake_remote remote;
    const std::vector<std::string>* got = remote_names::current(remote);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, remote.names);
    remote.names = {"c"};
    EXPECT_EQ(*remote_names::current(remote), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(remote.listings, 1);

    remote_names::invalidate();
    EXPECT_EQ(*remote_names::current(remote), (std::vector<std::string>{"c"}));
    EXPECT_EQ(remote.listings, 2);

    // Any part of the identity that differs is another connection with other names: each
    // step changes one part.
    const remote_names::connection_id others[] = {{1, 5, "host"}, {1, 6, "host"}, {1, 6, "other"}};
    for (const auto& other : others) {
        remote.id = other;
        remote.names = {other.host};
        const int before = remote.listings;
        got = remote_names::current(remote);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, (std::vector<std::string>{other.host})) << other.slot << " " << other.control_socket;
        EXPECT_EQ(remote.listings, before + 1);
    }
}

TEST(Completion, RemoteListingFailuresAreKeptAndNoConnectionListsNothing)
{
    remote_names::invalidate();
    fake_remote remote;
    remote.connected = false;
    EXPECT_EQ(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote.listings, 0);

    // A refused listing is not asked for again on every Tab.
    remote.connected = true;
    remote.listing_works = false;
    EXPECT_EQ(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote.listings, 1);
    remote.listing_works = true;
    remote_names::invalidate();
    EXPECT_NE(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote.listings, 2);

    // A listing that lost the connection is not kept for the next one, even one that looks
    // the same.
    remote_names::invalidate();
    remote.listing_works = false;
    remote.listing_drops_connection = true;
    EXPECT_EQ(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote_names::current(remote), nullptr);
    remote.connected = true;
    remote.listing_works = true;
    remote.listing_drops_connection = false;
    EXPECT_NE(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote.listings, 4);
}
