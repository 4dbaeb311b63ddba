// Tab completion: what kind of word the cursor is in, and the text that completes it in the
// form the reader splits back into the same word.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
    // Everything before w.start is kept as typed. For "get pl" that is "get ", and the replacement
    // "plain " follows it.
    const completion::word_at_cursor w = completion::analyse(typed);
    const completion::edit e = completion::complete(w, names);
    if (!e.changed) return typed;
    return typed.substr(0, w.start) + e.replacement;
}

// Splits a line as the reader does.
std::vector<std::string> reader_words(const std::string& line)
{
    // The reader splits its shared current line in place of an argument, so each call overwrites
    // the line before it. The words are copied into strings so that the result outlives the next
    // split.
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
    // In order: slot, control socket, host. The cache tests change these one at a time.
    remote_names::connection_id id{0, 5, "host"};
    std::vector<std::string> names = {"a", "b"};
    bool listing_works = true;
    bool listing_cut_short = false;
    bool listing_drops_connection = false;
    int listings = 0;
    std::vector<std::string> directories;   // listed, in order

    bool connection(remote_names::connection_id& out) const override
    {
        // Without a connection `out` stays as the caller passed it, so the return value has to be
        // checked first.
        if (connected) out = id;
        return connected;
    }
    remote_names::listing list(const std::string& directory, std::vector<std::string>& out) override
    {
        listings++;
        directories.push_back(directory);
        // The drop happens before the result is chosen, so a listing can fail and lose the
        // connection in one call, and connection() reports false as soon as it returns.
        if (listing_drops_connection) connected = false;
        if (listing_works) out = names;
        if (!listing_works) return remote_names::listing::failed;
        return listing_cut_short ? remote_names::listing::cut_short : remote_names::listing::whole;
    }
};

// The names read_names takes of `bytes`, and what it says the listing came to.
std::vector<std::string> names_read(const std::string& bytes, bool complete, remote_names::listing& got)
{
    std::vector<std::string> names;
    // The stream is opened for reading only, so the bytes behind the const_cast are not written.
    // If it can't be opened, `got` keeps the value the caller gave it.
    std::FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    if (f == nullptr) {
        ADD_FAILURE() << "fmemopen";
        return names;
    }
    got = remote_names::read_names(f, complete, names);
    std::fclose(f);
    return names;
}

// Numbers start at 0, so n lines end with the name "n" followed by n - 1; the bound rows below
// expect "n9999" as the last name for `limit` lines.
std::string numbered_lines(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; i++) s += "n" + std::to_string(i) + "\r\n";
    return s;
}

}  // namespace

// A trailing blank means that the cursor is in a new, still empty word: "put x" completes the
// first argument as a local name, "put x " the second as a remote one. The mget and mput rows
// check that later arguments keep the kind of the first, and the proxy rows that its own word is
// skipped before the command is judged.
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

// "get my" matches "my file.txt" and "my files", which share "my file". The blank in it forces a
// quote, which stays open because the word isn't finished; a single match closes the quote and
// adds a blank. A quote the user typed is kept even where the name doesn't need one, as with
// "plain".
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

// Names holding a double quote or a line break are dropped before matching. The two left share
// just the "o" already typed, so the line does not change and the matches are there to be shown.
TEST(Completion, SeveralMatchesAreListedAndUnusableNamesLeftOut)
{
    const completion::word_at_cursor w = completion::analyse("get o");
    const completion::edit e = completion::complete(w, {"one", "other", "o\"dd", "o\nx"});
    EXPECT_FALSE(e.changed);
    EXPECT_EQ(e.matches, (std::vector<std::string>{"one", "other"}));
}

// A finished word gets a blank so that the next one can be typed. A directory ends in its slash
// without one, so that typing or another Tab goes on inside it.
TEST(Completion, DirectoriesGetNoBlankAndCommandsComplete)
{
    EXPECT_EQ(completed("lcd sr", {"src/"}), "lcd src/");
    EXPECT_EQ(completed("sta", completion::command_candidates()), "status ");
    EXPECT_EQ(completed("mk", completion::command_candidates()), "mkdir ");
}

TEST(Completion, RemoteNamesAreListedOncePerConnectionUntilInvalidated)
{
    // The stored listings outlive a single test, so each test that uses them starts by dropping
    // what an earlier one left.
    remote_names::invalidate();
    fake_remote remote;
    const std::vector<std::string>* got = remote_names::current(remote);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, remote.names);
    remote.names = {"c"};
    // The fake would answer "c" by now; getting "a" and "b" shows that the stored names were used.
    EXPECT_EQ(*remote_names::current(remote), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(remote.listings, 1);

    remote_names::invalidate();
    EXPECT_EQ(*remote_names::current(remote), (std::vector<std::string>{"c"}));
    EXPECT_EQ(remote.listings, 2);

    // Any part of the identity that differs is another connection with other names: each
    // step changes one part.
    const remote_names::connection_id others[] = {{1, 5, "host"}, {1, 6, "host"}, {1, 6, "other"}};
    // There is no invalidate() in this loop: the changed identity alone must cause the new
    // listing. The first two steps both expect "host" as the name, so for the second it is the
    // listing count that shows a fresh request.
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
    // Null means that there are no names to offer, whether for want of a connection or because the
    // listing failed; the count tells the two apart.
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
    // This call makes the third listing and loses the connection. The next finds no connection and
    // lists nothing, and the one after reconnecting makes the fourth, although the identity is the
    // same as before.
    EXPECT_EQ(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote_names::current(remote), nullptr);
    remote.connected = true;
    remote.listing_works = true;
    remote.listing_drops_connection = false;
    EXPECT_NE(remote_names::current(remote), nullptr);
    EXPECT_EQ(remote.listings, 4);
}

// `complete` tells read_names whether the data ran to its proper end. If it did, a last name
// without a line end counts, like "c" in the first row; if not, such a piece may be half a name
// and is dropped. Empty lines count neither as names nor towards the bound.
TEST(Completion, ListingNamesAreBoundedAndAPieceOfAStoppedOneIsLeftOut)
{
    using remote_names::listing;
    const std::size_t limit = remote_names::name_limit;
    struct row {
        const char* what;
        std::string bytes;
        bool complete;
        listing expected;
        std::size_t count;
        const char* last;
    };
    const row rows[] = {
        {"line ends and empty lines", "a\r\n\r\nb\n\nc", true, listing::whole, 3, "c"},
        {"stopped inside a name", "a\r\nb\r\npart-of-a-na", false, listing::cut_short, 2, "b"},
        {"stopped at a line end", "a\r\nb\r\n", false, listing::cut_short, 2, "b"},
        {"exactly the bound", numbered_lines(limit) + "\r\n\r\n", true, listing::whole, limit, "n9999"},
        {"one past the bound", numbered_lines(limit) + "\r\nzulu\r\n", true, listing::cut_short, limit, "n9999"},
        {"far past the bound", numbered_lines(5 * limit), true, listing::cut_short, limit, "n9999"},
    };
    for (const row& r : rows) {
        // No row expects `failed`, so a read_names that left the result unset would be noticed.
        listing got = listing::failed;
        const std::vector<std::string> names = names_read(r.bytes, r.complete, got);
        EXPECT_EQ(got, r.expected) << r.what;
        // Stops the test on a wrong count, since back() on an empty vector is undefined.
        ASSERT_EQ(names.size(), r.count) << r.what;
        EXPECT_EQ(names.back(), r.last) << r.what;
    }
}

// Taking the notice clears it, and an answer from the stored names does not raise it again. The
// names of a cut listing are kept like those of a whole one, hence the single listing after two
// calls.
TEST(Completion, AListingCutShortIsToldOnceAndItsNamesAreOffered)
{
    remote_names::invalidate();
    fake_remote remote;
    remote.listing_cut_short = true;
    ASSERT_NE(remote_names::current(remote), nullptr);
    EXPECT_TRUE(remote_names::take_cut_short_notice());
    EXPECT_NE(remote_names::current(remote), nullptr);
    EXPECT_FALSE(remote_names::take_cut_short_notice());
    EXPECT_EQ(remote.listings, 1);

    // A listing taken again is told again; a whole one is not.
    remote_names::invalidate();
    EXPECT_NE(remote_names::current(remote), nullptr);
    EXPECT_TRUE(remote_names::take_cut_short_notice());
    remote.listing_cut_short = false;
    remote_names::invalidate();
    EXPECT_NE(remote_names::current(remote), nullptr);
    EXPECT_FALSE(remote_names::take_cut_short_notice());
}

// The flag belongs to the word, not just to the command: "cd a " is past the one argument cd
// takes, so its kind is none and no directory is wanted. With "proxy cd " the flag follows the
// inner command.
TEST(Completion, DirectoryCommandsAskForDirectories)
{
    struct { const char* line; word_kind kind; bool directory; } cases[] = {
        {"cd ", word_kind::remote, true},
        {"mkdir a/", word_kind::remote, true},
        {"rmdir ", word_kind::remote, true},
        {"proxy cd ", word_kind::remote, true},
        {"lcd ", word_kind::local, true},
        {"get ", word_kind::remote, false},
        {"get a ", word_kind::local, false},
        {"cd a ", word_kind::none, false},
    };
    for (const auto& c : cases) {
        const completion::word_at_cursor w = completion::analyse(c.line);
        EXPECT_EQ(static_cast<int>(w.kind), static_cast<int>(c.kind)) << c.line;
        EXPECT_EQ(w.directory, c.directory) << c.line;
    }
}

TEST(Completion, LocalDirectoriesOnlyWhenADirectoryIsWanted)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/completion-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    ASSERT_EQ(mkdir((base + "/notes-d").c_str(), 0700), 0);
    std::FILE* f = std::fopen((base + "/notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::vector<std::string> all = completion::local_candidates(base + "/no");
    // The order in which a directory is read is unspecified. After sorting, "notes-d/" comes first
    // because '-' is below '.' in ASCII.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{base + "/notes-d/", base + "/notes.txt"}));
    EXPECT_EQ(completion::local_candidates(base + "/no", true), (std::vector<std::string>{base + "/notes-d/"}));
    // rmdir removes empty directories only, so the contents go before the directory that holds
    // them.
    std::remove((base + "/notes.txt").c_str());
    rmdir((base + "/notes-d").c_str());
    rmdir(dir);
}

// split_path keeps the slash, so that directory and name can be joined again, while the argument
// for the server loses it, including a doubled one: "a//" becomes "a". The root is the exception,
// because stripping "/" would leave the empty string, which stands for the working directory.
TEST(Completion, RemotePathsCompleteInTheirOwnDirectory)
{
    struct { const char* typed; const char* directory; const char* argument; } splits[] = {
        {"file", "", ""},
        {"deep/", "deep/", "deep"},
        {"deep/sub/fi", "deep/sub/", "deep/sub"},
        {"../tr", "../", ".."},
        {"/et", "/", "/"},
        {"a//b", "a//", "a"},
    };
    for (const auto& s : splits) {
        const std::string directory = completion::split_path(s.typed).directory;
        EXPECT_EQ(directory, s.directory) << s.typed;
        EXPECT_EQ(remote_names::listing_argument(directory), s.argument) << s.typed;
    }
    // A server gives the names of a directory with it in front or without; the working
    // directory's names are offered as listed.
    struct {
        const char* directory;
        std::vector<std::string> listed;
        std::vector<std::string> expected;
    } listings[] = {
        {"", {"a", "sub/b"}, {"a", "sub/b"}},
        {"deep/", {"deep/inner.txt", "plain"}, {"deep/inner.txt", "deep/plain"}},
        {"../", {"../trees", "trunk", ".", ".."}, {"../trees", "../trunk"}},
        {"/", {"/bin", "etc"}, {"/bin", "/etc"}},
        {"x/y/", {"x/y/z/", "w/"}, {"x/y/z/", "x/y/w/"}},
        {"file/", {"file"}, {}},                   // a file, not a directory
    };
    // Names that already start with the directory are kept and others get it put in front, so both
    // server styles give the same candidates: "plain" under "deep/" becomes "deep/plain". "." and
    // ".." are left out. In the last row the server answers with the path itself, which is no
    // entry beneath it, so nothing is offered.
    for (const auto& l : listings)
        EXPECT_EQ(completion::remote_candidates(l.directory, l.listed), l.expected) << l.directory;
    EXPECT_EQ(completed("get deep/in", completion::remote_candidates("deep/", {"deep/inner.txt"})),
              "get deep/inner.txt ");
    // The blank is in the directory part here, so the quote has to enclose the whole path and not
    // just the name.
    EXPECT_EQ(completed("get \"my dir/f", completion::remote_candidates("my dir/", {"f 1"})),
              "get \"my dir/f 1\" ");
}

TEST(Completion, EachDirectoryIsListedOnceUntilInvalidated)
{
    remote_names::invalidate();
    fake_remote remote;
    ASSERT_NE(remote_names::current(remote, "deep/"), nullptr);
    ASSERT_NE(remote_names::current(remote), nullptr);
    ASSERT_NE(remote_names::current(remote, "deep/"), nullptr);
    ASSERT_NE(remote_names::current(remote), nullptr);
    // Four calls made two listings, in the order of first use: asking for one directory does not
    // push out another.
    EXPECT_EQ(remote.directories, (std::vector<std::string>{"deep/", ""}));

    // A failure is kept for its directory only.
    remote.listing_works = false;
    EXPECT_EQ(remote_names::current(remote, "gone/"), nullptr);
    EXPECT_EQ(remote_names::current(remote, "gone/"), nullptr);
    EXPECT_NE(remote_names::current(remote, "deep/"), nullptr);
    // The three are "deep/", the working directory and one try at "gone/"; the failure did not
    // disturb the names kept for "deep/".
    EXPECT_EQ(remote.listings, 3);
    remote.listing_works = true;

    // Invalidating drops them all, as another connection does.
    remote_names::invalidate();
    ASSERT_NE(remote_names::current(remote, "deep/"), nullptr);
    // Changing the socket is enough to make this another connection, so "deep/" is listed once
    // after invalidate() and once more here, bringing the count from 3 to 5.
    remote.id.control_socket = 6;
    ASSERT_NE(remote_names::current(remote, "deep/"), nullptr);
    EXPECT_EQ(remote.listings, 5);

    // Past the bound, the directory listed first is listed again, the last one is not.
    remote_names::invalidate();
    // The loop runs to directory_limit inclusive, one directory more than is kept, so the last one
    // pushes out "d0/".
    for (std::size_t i = 0; i <= remote_names::directory_limit; i++)
        ASSERT_NE(remote_names::current(remote, "d" + std::to_string(i) + "/"), nullptr);
    const int before = remote.listings;
    // The newest directory is checked first, because asking for "d0/" makes a new listing and so
    // changes what is stored.
    ASSERT_NE(remote_names::current(remote, "d" + std::to_string(remote_names::directory_limit) + "/"), nullptr);
    EXPECT_EQ(remote.listings, before);
    ASSERT_NE(remote_names::current(remote, "d0/"), nullptr);
    EXPECT_EQ(remote.listings, before + 1);
}
