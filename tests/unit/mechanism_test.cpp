// The security mechanism seam with a mechanism of the test's own: the client must reach it
// only through the interface (outside security/ a mechanism is known only by its AUTH name,
// given to make()), refuse the levels it does not offer, and use the instance of the live
// connection for lines and data.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/handlers.h"
#include "commands/program.h"
#include "control/connection.h"
#include "control/reply.h"
#include "control/secure.h"
#include "security/base64.h"
#include "security/mechanism.h"
#include "security/stream.h"
#include "state/state.h"
#include "program_reset.h"
#include "socket_pair.h"

namespace {

// "Seals" by putting its tag before the bytes, and refuses a token without its tag. Offers
// clear and private only.
class tagging_mechanism final : public security::mechanism {
public:
    // The tag is what makes two instances distinguishable: their output differs only in it, so the
    // bytes on the wire show which one sealed them.
    explicit tagging_mechanism(std::string tag) : tag_(std::move(tag)) {}
    const char* name() const override { return "TAGGING"; }
    // Leaving out the safe level is what gives the commands something to refuse.
    bool supports_level(int level) const override { return level == level_clear || level == level_private; }
    bool authenticate(security::control_channel&) override { return true; }
    // The token is the tag followed by exactly length bytes, so a terminating zero counted by the
    // caller ends up inside it.
    bool protect_command(int, const char* text, std::size_t length, std::vector<unsigned char>& token,
                         std::string&) override
    {
        token.assign(tag_.begin(), tag_.end());
        token.insert(token.end(), text, text + length);
        return true;
    }
    // A token shorter than the tag also fails the comparison, because compare takes only the
    // characters that are there. The error text carries its own line feed.
    bool unprotect_reply(const unsigned char* token, std::size_t length, std::size_t,
                         std::string& plain, std::string& error) override
    {
        const std::string t(reinterpret_cast<const char*>(token), length);
        if (t.compare(0, tag_.size(), tag_) != 0) {
            error = "not tagged " + tag_ + "\n";
            return false;
        }
        plain = t.substr(tag_.size());
        return true;
    }
    // The tag takes its share of the token: with a token size of 16 and a two-byte tag, 14 bytes
    // of data fit. The sizes are unsigned, so token_size must be at least the length of the tag.
    bool block_limit(int, uint32_t token_size, uint32_t& limit, std::string&) override
    {
        limit = token_size - static_cast<uint32_t>(tag_.size());
        return true;
    }
    // The token is built in memory that the caller's block_area provides, and only its length is
    // passed back. If there is no room the call fails, with error already handed to room to fill
    // in.
    bool protect_block(int, const unsigned char* data, std::size_t length, security::block_area& area,
                       std::size_t& token_length, std::string& error) override
    {
        unsigned char* room = area.room(tag_.size() + length, error);
        if (room == nullptr) return false;
        memcpy(room, tag_.data(), tag_.size());
        // An empty block is legal and becomes the bare tag; memcpy must not be given a null
        // pointer, even for zero bytes.
        if (length) memcpy(room + tag_.size(), data, length);
        token_length = tag_.size() + length;
        return true;
    }
    // Nothing is moved: the plaintext stays inside the token, and the caller is told where it
    // starts and how long it is.
    bool unprotect_block(int, unsigned char* token, std::size_t length, std::size_t, std::size_t& plain_start,
                         std::size_t& plain_length, std::string& error) override
    {
        // The length is tested first, so memcmp does not read past a short token.
        if (length < tag_.size() || memcmp(token, tag_.data(), tag_.size()) != 0) {
            error = "block not tagged " + tag_ + "\n";
            return false;
        }
        plain_start = tag_.size();
        plain_length = length - tag_.size();
        return true;
    }
    void end() override {}

private:
    std::string tag_;
};

// Encodes through the client's own base64_encode, whose length argument works both ways: the
// number of bytes goes in, the number of characters comes out.
std::string base64(const std::string& bytes)
{
    std::string out(base64_encoded_size(bytes.size()) + 1, '\0');
    std::size_t length = bytes.size();
    base64_encode(bytes.data(), out.data(), length);
    out.resize(length);
    return out;
}

class MechanismSeam : public testing::Test {
protected:
    // The handlers work on the live session: the primary one of the program.
    session& s = program().primary;
    int server = -1;

    void SetUp() override
    {
        reset_program();
        ASSERT_TRUE(open_socket_pair(s.control_socket, server));
        s.is_connected = 1;
        protect(s, "A:");
    }
    void TearDown() override
    {
        if (s.control_socket >= 0) close(s.control_socket);
        if (server >= 0) close(server);
        reset_program();
    }

    static void protect(session& c, const char* tag)
    {
        c.security = std::make_shared<tagging_mechanism>(tag);
        c.control_level = level_private;
        c.data_level = level_clear;
    }

    std::string sent() { return drain(server); }
};

TEST_F(MechanismSeam, LevelsTheMechanismDoesNotOfferAreRefusedBeforeAnyCommand)
{
    const struct {
        command_handler handler;
        const char* word;
    } rows[] = {{cmd_protect, "protect"}, {cmd_cprotect, "cprotect"}};
    for (const auto& r : rows) {
        const char* words[] = {r.word, "safe", nullptr};
        testing::internal::CaptureStdout();
        r.handler(2, words);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot set protection level to safe\nTAGGING has no safe level.\n") << r.word;
        EXPECT_EQ(sent(), "") << r.word;
        EXPECT_EQ(s.control_level, level_private);
        EXPECT_EQ(s.data_level, level_clear);
    }
    // A level it offers is taken: CCC goes out sealed, and its answer makes the commands clear.
    const std::string reply = "632 " + base64("A:200 CCC ok\r\n") + "\r\n";
    ASSERT_EQ(write(server, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    const char* words[] = {"cprotect", "clear", nullptr};
    testing::internal::CaptureStdout();
    cmd_cprotect(2, words);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent(), "ENC " + base64(std::string("A:CCC", 6)) + "\r\n");
    EXPECT_EQ(s.control_level, level_clear);
}

TEST_F(MechanismSeam, EachConnectionSealsAndUnsealsWithItsOwnInstance)
{
    session& second = program().second;
    second.control_socket = s.control_socket;   // both on the one test socket
    second.is_connected = 1;
    protect(second, "B:");
    ASSERT_EQ(secure_command(second, "NOOP"), line_sent::sent);
    EXPECT_EQ(sent(), "ENC " + base64(std::string("B:NOOP", 7)) + "\r\n");
    ASSERT_EQ(secure_command(s, "NOOP"), line_sent::sent);
    EXPECT_EQ(sent(), "ENC " + base64(std::string("A:NOOP", 7)) + "\r\n");

    // The reply reader unseals with the instance of the session it reads on, and refuses the
    // other's.
    const std::string replies = "632 " + base64("A:200 fine\r\n") + "\r\n632 " + base64("B:200 no\r\n") + "\r\n";
    ASSERT_EQ(write(server, replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
    s.config.verbose = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_reply(s).reply_class, 2);
    EXPECT_EQ(s.reply_code, 200);
    EXPECT_EQ(read_reply(s).reply_class, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "not tagged A:\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "200 fine\n");
}

TEST_F(MechanismSeam, DataBlocksGoThroughTheMechanismAndItsPlaintextOffset)
{
    s.data_level = level_private;
    protected_stream_reset(s);
    ASSERT_EQ(allocate_protection_buffer(64), 64u);
    set_negotiated_buffer_size(16);
    EXPECT_EQ(current_block_limit(), 14u);   // the mechanism's limit, not the token size
    int fds[2];
    ASSERT_TRUE(open_socket_pair(fds[0], fds[1]));
    const std::string data = "0123456789abcdefghij";
    ASSERT_EQ(protected_write(fds[0], data.data(), data.size()), static_cast<int>(data.size()));
    ASSERT_EQ(protected_flush(fds[0]), 0);
    // Each token is the tag and at most 14 bytes; the empty block ends the data.
    char wire[256];
    ssize_t n = recv(fds[1], wire, sizeof wire, MSG_DONTWAIT);
    const std::string expected = std::string("\0\0\0\x10" "A:0123456789abcd", 20) +
                                 std::string("\0\0\0\x08" "A:efghij", 12) + std::string("\0\0\0\x02" "A:", 6);
    ASSERT_EQ(std::string(wire, static_cast<std::size_t>(n)), expected);
    // Read back: the plaintext starts after the tag, inside the token.
    protected_stream_reset(s);
    ASSERT_EQ(write(fds[1], expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
    char got[64];
    EXPECT_EQ(protected_read(fds[0], got, sizeof got), static_cast<int>(data.size()));
    EXPECT_EQ(std::string(got, data.size()), data);
    EXPECT_EQ(protected_read(fds[0], got, sizeof got), 0);
    close(fds[0]);
    close(fds[1]);
}

// The largest block follows the mechanism of the session the stream is bound to: another
// session (or a new mechanism after a reconnection) with the same size and level has its own.
TEST_F(MechanismSeam, TheBlockLimitIsTheBoundSessionsMechanisms)
{
    session& other = program().second;
    protect(other, "LONGER TAG:");
    s.data_level = other.data_level = level_private;
    protected_stream_reset(s);
    ASSERT_EQ(allocate_protection_buffer(64), 64u);
    set_negotiated_buffer_size(16);
    EXPECT_EQ(current_block_limit(), 14u);
    protected_stream_reset(other);
    EXPECT_EQ(current_block_limit(), 5u);
    protect(s, "ABCD:");
    s.data_level = level_private;
    protected_stream_reset(s);
    EXPECT_EQ(current_block_limit(), 11u);
}

// A control connection of the test's own: AUTH gets `reply_class` with `reply`, and what the
// mechanism sends and shows is kept.
class scripted_channel final : public security::control_channel {
public:
    int reply_class = 2;
    std::string reply;
    std::vector<std::string> commands;
    std::string errors;
    settings cfg;
    session conn{cfg};

    int command(const char* text) override
    {
        commands.push_back(text);
        return reply_class;
    }
    std::string reply_text() const override { return reply; }
    void show_replies(int) override {}
    int verbose() const override { return 1; }
    bool debugging() const override { return false; }
    void search_replies(const char*) override {}
    bool found_value(std::string&, bool&) override { return false; }
    void notice(const std::string&) override {}
    void error(const std::string& text) override { errors += text; }
    const session& connection() const override { return conn; }
};

// make() knows the mechanisms by their AUTH names only, and what it makes learns the server's
// reply and the host to verify from its channel and options, not from the session.
TEST(MechanismMake, TlsTakesItsReplyFromTheChannelAndItsHostFromTheOptions)
{
    EXPECT_EQ(security::make("NONE"), nullptr);
    ASSERT_NE(security::make("GSSAPI"), nullptr);
    EXPECT_STREQ(security::make("GSSAPI")->name(), "GSSAPI");

    // A refused AUTH: the text shown is the channel's, whatever its session holds.
    struct refusal {
        int reply_class;
        const char* expected;
    } refusals[] = {
        {5, "ftp: the server refused TLS: 534 No TLS here\n"},
        {0, "ftp: AUTH TLS could not be sent\n"},
    };
    for (const refusal& r : refusals) {
        scripted_channel channel;
        channel.reply_class = r.reply_class;
        channel.reply = "534 No TLS here";
        channel.conn.reply_text = "500 not this one";
        const std::shared_ptr<security::mechanism> tls = security::make("TLS");
        ASSERT_NE(tls, nullptr);
        EXPECT_TRUE(tls->protects_socket());
        EXPECT_FALSE(tls->authenticate(channel));
        EXPECT_EQ(channel.commands, std::vector<std::string>{"AUTH TLS"});
        EXPECT_EQ(channel.errors, r.expected);
    }

    // An accepted AUTH on a connection whose peer is gone: the handshake fails, and names the
    // host it verifies against (the options' host, else the connection's).
    struct host_case {
        const char* option_host;
        const char* named;
    } hosts[] = {{"files.example", "files.example"}, {"", "control.example"}};
    for (const host_case& h : hosts) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        close(fds[1]);
        scripted_channel channel;
        channel.conn.host_name = "control.example";
        channel.conn.control_socket = fds[0];
        security::options settings;
        settings.host = h.option_host;
        const std::shared_ptr<security::mechanism> tls = security::make("TLS", settings);
        ASSERT_NE(tls, nullptr);
        EXPECT_FALSE(tls->authenticate(channel));
        EXPECT_EQ(channel.errors.rfind(std::string("ftp: TLS handshake with ") + h.named + " failed: ", 0), 0u)
            << channel.errors;
        close(fds[0]);
    }
}

}  // namespace
