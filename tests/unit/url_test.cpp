// The host word of the command line: URLs and the user@host and host:port forms, as a table
// of words and what each yields, then the words that are refused.
#include <gtest/gtest.h>

#include <string>

#include "local/url.h"

namespace {

// Rows are filled by position, so the fields must keep the column order of the table; swapping two
// neighbouring bools would still compile and silently change what is expected.
struct good_case {
    const char* word;
    bool is_url, tls, has_user, has_password;
    const char* user;
    const char* password;
    const char* host;
    // 0 means the word gave no port. An explicit ":0" is refused in the second table, so the two
    // cannot be confused.
    unsigned port;
    bool has_path;
    const char* path;
    // True in the rows whose path is non-empty and does not end in '/': "pub/a.txt" names a file,
    // "pub/" and "" do not.
    bool names_file;
};

const good_case good_cases[] = {
    // word                                  url    tls    user   pass   user    password  host        port  path   path           file
    {"ftp://h.example", true, false, false, false, "", "", "h.example", 0, false, "", false},
    {"ftp://h.example/", true, false, false, false, "", "", "h.example", 0, true, "", false},
    {"ftp://h.example:2121/pub/", true, false, false, false, "", "", "h.example", 2121, true, "pub/", false},
    {"ftps://h/pub/a.txt", true, true, false, false, "", "", "h", 0, true, "pub/a.txt", true},
    {"ftp://u@h/a", true, false, true, false, "u", "", "h", 0, true, "a", true},
    {"ftp://u:@h/a", true, false, true, true, "u", "", "h", 0, true, "a", true},
    {"ftp://us%40er:p%3Aw%20d@h/in%20coming/", true, false, true, true, "us@er", "p:w d", "h", 0, true,
     "in coming/", false},
    // The last '@' ends the user part; a ':' or '@' in the password may stay unescaped.
    {"ftp://u:a@b:c@h:21/x", true, false, true, true, "u", "a@b:c", "h", 21, true, "x", true},
    {"ftp://h//", true, false, false, false, "", "", "h", 0, true, "/", false},
    {"ftp://h/%2Fetc/passwd", true, false, false, false, "", "", "h", 0, true, "/etc/passwd", true},
    {"ftp://[::1]/", true, false, false, false, "", "", "::1", 0, true, "", false},
    {"ftp://u:p@[fe80::1%25eth0]:990/f", true, false, true, true, "u", "p", "fe80::1%eth0", 990, true, "f",
     true},
    {"ftp://h/%e2%82%ac", true, false, false, false, "", "", "h", 0, true, "\xe2\x82\xac", true},
    // The forms of the host word without a scheme: nothing is decoded.
    {"h.example", false, false, false, false, "", "", "h.example", 0, false, "", false},
    {"tester@h.example", false, false, true, false, "tester", "", "h.example", 0, false, "", false},
    {"a%20b@h", false, false, true, false, "a%20b", "", "h", 0, false, "", false},
    {"h:2121", false, false, false, false, "", "", "h", 2121, false, "", false},
    {"tester@10.0.0.1:21", false, false, true, false, "tester", "", "10.0.0.1", 21, false, "", false},
    {"::1", false, false, false, false, "", "", "::1", 0, false, "", false},
    {"[::1]:2121", false, false, false, false, "", "", "::1", 2121, false, "", false},
    {"u@[2001:db8::7]", false, false, true, false, "u", "", "2001:db8::7", 0, false, "", false},
};

TEST(HostTargetTest, EachFormYieldsItsParts)
{
    for (const good_case& c : good_cases) {
        SCOPED_TRACE(c.word);
        host_target t;
        std::string error;
        // A refused word ends the whole test here, since the parts would mean nothing; the checks
        // below only record a mismatch and go on to the next row.
        ASSERT_TRUE(parse_host_target(c.word, t, error)) << error;
        EXPECT_EQ(t.is_url, c.is_url);
        EXPECT_EQ(t.tls, c.tls);
        EXPECT_EQ(t.has_user, c.has_user);
        EXPECT_EQ(t.has_password, c.has_password);
        EXPECT_EQ(t.user, c.user);
        EXPECT_EQ(t.password, c.password);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.has_path, c.has_path);
        EXPECT_EQ(t.path, c.path);
        EXPECT_EQ(t.names_file(), c.names_file);
    }
}

struct bad_case {
    const char* word;
    // Compared as exact text, so rewording a message in the parser means changing it here too.
    const char* error;
};

// Port 65536 is one past the 16-bit limit, and the twenty-digit port exceeds 64 bits, so a
// conversion that wraps would show up. The control character rows use escapes, so the check has to
// see decoded text: "%0d%0a" becomes CR LF, which ends a command line in FTP.
const bad_case bad_cases[] = {
    {"ftp://h/%zz", "bad percent escape"},
    {"ftp://h/a%2", "bad percent escape"},
    {"ftp://h/a%", "bad percent escape"},
    {"ftp://u:p%4@h/", "bad percent escape"},
    {"ftp://h/a%0d%0aDELE%20b", "control character in URL"},
    {"ftp://h/a%00b", "control character in URL"},
    {"ftp://%0a@h/", "control character in URL"},
    {"ftp://h:0/", "bad port number"},
    {"ftp://h:65536/", "bad port number"},
    {"ftp://h:99999999999999999999/", "bad port number"},
    {"ftp://h:21x/", "bad port number"},
    {"ftp://h:/", "bad port number"},
    {"ftp://::1/", "an IPv6 address in a URL needs brackets"},
    {"ftp://[::1/", "bad IPv6 address in brackets"},
    {"ftp://[]/", "bad IPv6 address in brackets"},
    {"ftp://[10.0.0.1]/", "bad IPv6 address in brackets"},
    {"ftp://[::1]x/", "bad IPv6 address in brackets"},
    {"ftp:///a", "no host name"},
    {"ftp://u:p@/a", "no host name"},
    {"ftp://:p@h/", "empty user name"},
    {"ftp://h h/", "bad host name"},
    {"http://h/a", "not an ftp:// or ftps:// URL"},
    {"sftp://h/a", "not an ftp:// or ftps:// URL"},
    {"h:99999", "bad port number"},
    {"@h", "empty user name"},
};

TEST(HostTargetTest, BadWordsAreRefusedWithTheirReason)
{
    for (const bad_case& c : bad_cases) {
        SCOPED_TRACE(c.word);
        host_target t;
        // Declared anew for each row, so a refusal that sets no reason leaves it empty and fails
        // the comparison instead of matching the previous row's text.
        std::string error;
        EXPECT_FALSE(parse_host_target(c.word, t, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
