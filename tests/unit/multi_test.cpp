// The multiple-file commands' helpers: the local-name safety check, reading the remote name
// list, and the word list handed out when globbing is off.
#include <gtest/gtest.h>

#include "program_reset.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "commands/multi.h"
#include "state/state.h"

namespace {

TEST(LocalNameEscapes, RefusesAbsoluteAndParentComponents)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        {"file", false},
        {"dir/file", false},
        {"..file", false},
        {"file..", false},
        {"a/..b/c", false},
        {".", false},
        {"./x", false},
        {"...", false},
        {"", false},
        {"/etc/passwd", true},
        {"/", true},
        {"..", true},
        {"../x", true},
        {"a/../../x", true},
        {"a/..", true},
        {"a//../b", true},
        {"x/./../y", true},
    };
    for (const auto& [name, escapes] : cases) EXPECT_EQ(local_name_escapes(name), escapes) << name;
}

// Writes `text` to a temporary stream positioned at its start.
std::FILE* stream_of(const std::string& text)
{
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

TEST(ReadListLine, SplitsLinesAndSkipsWhatDoesNotFit)
{
    const std::string long_name(260, 'x');
    const std::string fitting(259, 'y');
    std::FILE* f = stream_of("a\n\nb c\r\n" + long_name + "\n" + fitting + "\nnu" +
                             std::string(1, '\0') + "l\nlast");
    std::string name;
    EXPECT_EQ(read_list_line(f, name), list_line::name);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(read_list_line(f, name), list_line::name);   // empty: skipped by the commands
    EXPECT_EQ(name, "");
    EXPECT_EQ(read_list_line(f, name), list_line::name);
    EXPECT_EQ(name, "b c\r");                               // only the line feed goes
    EXPECT_EQ(read_list_line(f, name), list_line::too_long);
    EXPECT_EQ(read_list_line(f, name), list_line::name);   // the long line was read whole
    EXPECT_EQ(name, fitting);
    EXPECT_EQ(read_list_line(f, name), list_line::bad_byte);
    EXPECT_EQ(read_list_line(f, name), list_line::name);   // a last line without line feed
    EXPECT_EQ(name, "last");
    EXPECT_EQ(read_list_line(f, name), list_line::end);
    std::fclose(f);
}

TEST(ExpandRemoteNames, HandsOutTypedWordsWhenGlobbingIsOff)
{
    config().glob_local = 0;
    live().multi_active = 1;
    live().is_connected = 1;   // the commands run on a live connection
    const char* words[] = {"mget", "a", "b c", nullptr};
    std::vector<std::string> seen;
    for (int round = 0; round < 2; round++) {
        const char* name;
        while ((name = expand_remote_names(3, words, false)) != nullptr) seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b c", "a", "b c"}));

    // A stopped command gets nothing, and the next one starts again at the first word.
    EXPECT_STREQ(expand_remote_names(3, words, false), "a");
    live().multi_active = 0;
    EXPECT_EQ(expand_remote_names(3, words, false), nullptr);
    live().multi_active = 1;
    EXPECT_STREQ(expand_remote_names(3, words, false), "a");
    live().multi_active = 0;
    expand_remote_names(3, words, false);
    config().glob_local = 1;
    live().is_connected = 0;
}

}  // namespace
