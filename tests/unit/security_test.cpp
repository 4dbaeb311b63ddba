// The security layer without a Kerberos realm: the data stream at the level clear and its
// block framing over a socketpair, and the failure paths of protected command and reply lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "control/secure.h"
#include "state/state.h"
#include "security/stream.h"
#include "socket_pair.h"

namespace {

// The stream bound to a fresh session at the level clear.
class ClearStream : public testing::Test {
protected:
    settings cfg;
    session conn{cfg};
    void SetUp() override
    {
        conn.data_level = level_clear;
        protected_stream_reset(conn);
    }
};

}  // namespace

TEST_F(ClearStream, PutcIsBufferedUntilFlushAndKeepsOrderWithWrite)
{
    socket_pair s;
    EXPECT_EQ(protected_putc('a', s.a), 'a');
    EXPECT_EQ(protected_putc(0xff, s.a), 0xff);
    EXPECT_EQ(protected_write(s.a, "bcd", 3), 3);
    EXPECT_EQ(protected_putc('e', s.a), 'e');
    EXPECT_EQ(protected_flush(s.a), 0);
    s.close_a();
    EXPECT_EQ(drain(s.b), std::string("a\xff" "bcde"));
}

TEST_F(ClearStream, GetcAndReadShareWhatWasReceived)
{
    socket_pair s;
    ASSERT_EQ(write(s.b, "hello world", 11), 11);
    close(s.b);
    s.b = -1;
    EXPECT_EQ(protected_getc(s.a), 'h');
    char buf[64];
    int n = protected_read(s.a, buf, sizeof buf);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), "ello world");
    EXPECT_EQ(protected_read(s.a, buf, sizeof buf), 0);
    EXPECT_EQ(protected_getc(s.a), -1);
}

TEST_F(ClearStream, ResetDropsStaleBytesOfAnAbandonedTransfer)
{
    {
        socket_pair s;
        ASSERT_EQ(write(s.b, "stale", 5), 5);
        EXPECT_EQ(protected_getc(s.a), 's');
        EXPECT_EQ(protected_putc('x', s.a), 'x');
    }
    protected_stream_reset(conn);
    socket_pair s;
    ASSERT_EQ(write(s.b, "new", 3), 3);
    close(s.b);
    s.b = -1;
    EXPECT_EQ(protected_getc(s.a), 'n');
    EXPECT_EQ(protected_flush(s.a), 0);   // the stale 'x' is not sent
}

TEST_F(ClearStream, FlushReportsAFailedSend)
{
    socket_pair s;
    close(s.b);
    s.b = -1;
    EXPECT_EQ(protected_putc('x', s.a), 'x');
    EXPECT_EQ(protected_flush(s.a), -1);
    protected_stream_reset(conn);
}

// The block framing of the protected levels. Without a mechanism in force a block carries its
// plaintext as the token, which shows the framing alone: a 4-byte length in network byte
// order, then the token; a block of no bytes ends the data.
namespace {

// Builds the expected wire form of one block. Each cast keeps the low eight bits of the shifted
// length, so 17 bytes give 0, 0, 0, 17 and then the token. An empty token gives four zero bytes,
// the end block.
std::string block(const std::string& token)
{
    uint32_t n = static_cast<uint32_t>(token.size());
    std::string b;
    b.push_back(static_cast<char>(n >> 24));
    b.push_back(static_cast<char>(n >> 16));
    b.push_back(static_cast<char>(n >> 8));
    b.push_back(static_cast<char>(n));
    return b + token;
}

// The stream bound to a fresh session without a mechanism.
class ProtectedFraming : public testing::Test {
protected:
    settings cfg;
    session conn{cfg};

    // A protected data level over blocks of at most `pbsz` bytes.
    void framing_setup(uint32_t pbsz, int level = level_safe)
    {
        conn.security.reset();
        conn.data_level = level;
        ASSERT_EQ(allocate_protection_buffer(1024), 1024u);
        set_negotiated_buffer_size(pbsz);
        protected_stream_reset(conn);
    }
};

// A receiving end whose whole input is already written and whose sender is closed. One thread is
// then enough, and a read past the data meets end of file instead of waiting. The input has to fit
// in the socket buffer, since nobody reads while it is written.
struct feed {
    socket_pair s;
    explicit feed(const std::string& wire)
    {
        EXPECT_EQ(write(s.b, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        close(s.b);
        s.b = -1;
    }
    int fd() const { return s.a; }
};

}  // namespace

TEST_F(ProtectedFraming, EmptyDataIsOneEndBlock)
{
    framing_setup(16);
    socket_pair s;
    EXPECT_EQ(protected_flush(s.a), 0);
    s.close_a();
    EXPECT_EQ(drain(s.b), block(""));
}

TEST_F(ProtectedFraming, BlocksFillToTheLimitInBulkAndByByte)
{
    const struct {
        std::size_t length;
        bool by_byte;
    } rows[] = {{5, false}, {16, false}, {32, false}, {37, true}, {48, true}};
    for (const auto& r : rows) {
        framing_setup(16, level_private);
        socket_pair s;
        std::string data;
        for (std::size_t i = 0; i < r.length; i++) data.push_back(static_cast<char>('a' + i % 26));
        if (r.by_byte) {
            for (char c : data) ASSERT_EQ(protected_putc(c, s.a), static_cast<unsigned char>(c));
        } else {
            // Uneven pieces across block boundaries.
            std::size_t done = 0, piece = 3;
            while (done < data.size()) {
                std::size_t n = std::min(piece, data.size() - done);
                ASSERT_EQ(protected_write(s.a, data.data() + done, n), static_cast<int>(n));
                done += n;
                piece += 4;
            }
        }
        ASSERT_EQ(protected_flush(s.a), 0);
        s.close_a();
        std::string expected;
        for (std::size_t i = 0; i < data.size(); i += 16) expected += block(data.substr(i, 16));
        expected += block("");   // an exact multiple gets no partial block before the end
        EXPECT_EQ(drain(s.b), expected) << r.length;
    }
}

TEST_F(ProtectedFraming, ReadGivesBytesUpToTheEndAndThenZero)
{
    framing_setup(16);
    feed f(block("0123456789abcdef") + block("xyz") + block(""));
    char buf[32];
    EXPECT_EQ(protected_read(f.fd(), buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(protected_read(f.fd(), buf, 10), 9);   // across a block boundary, up to the end
    EXPECT_EQ(std::string(buf, 9), "abcdefxyz");
    EXPECT_EQ(protected_read(f.fd(), buf, 10), 0);
}

TEST_F(ProtectedFraming, ThreeLeftBeforeTheEndGivesThreeThenZero)
{
    framing_setup(16);
    feed f(block("abc") + block(""));
    char buf[10];
    EXPECT_EQ(protected_read(f.fd(), buf, 10), 3);
    EXPECT_EQ(protected_read(f.fd(), buf, 10), 0);
}

TEST_F(ProtectedFraming, GetcEndsWithMinusOne)
{
    framing_setup(16);
    feed f(block("ab") + block("c") + block(""));
    EXPECT_EQ(protected_getc(f.fd()), 'a');
    EXPECT_EQ(protected_getc(f.fd()), 'b');
    EXPECT_EQ(protected_getc(f.fd()), 'c');
    EXPECT_EQ(protected_getc(f.fd()), -1);
}

TEST_F(ProtectedFraming, ReceivedLengthIsCheckedAgainstPbsz)
{
    framing_setup(16);
    {
        feed f(block(std::string(16, 'x')) + block(""));
        char buf[32];
        EXPECT_EQ(protected_read(f.fd(), buf, sizeof buf), 16);
    }
    protected_stream_reset(conn);
    feed f(block(std::string(17, 'x')));
    char buf[32];
    testing::internal::CaptureStderr();
    EXPECT_EQ(protected_read(f.fd(), buf, sizeof buf), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Length (17) of PROT buffer > PBSZ=16\n");
}

TEST_F(ProtectedFraming, ShortReadsAreReported)
{
    const struct {
        std::string wire;
        const char* message;
    } rows[] = {
        {"", "Couldn't read PROT buffer length: 0/premature EOF\n"},
        {std::string("\0\0", 2), "Couldn't read PROT buffer length: 2/premature EOF\n"},
        {block("abcdef").substr(0, 7), "Couldn't read 6 byte PROT buffer: premature EOF\n"},
    };
    for (const auto& r : rows) {
        framing_setup(16);
        feed f(r.wire);
        testing::internal::CaptureStderr();
        EXPECT_EQ(protected_getc(f.fd()), -2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
}

TEST_F(ProtectedFraming, BytesPlacedBeforeAFailureAreReturnedAndTheFailureFollows)
{
    // The bytes of good blocks reach the caller even when the next block fails or the data
    // stop without their end block; the failure is the result of the next call.
    const struct {
        std::string after;
        const char* message;
    } rows[] = {
        {"", "Couldn't read PROT buffer length: 0/premature EOF\n"},
        {block("abcdef").substr(0, 7), "Couldn't read 6 byte PROT buffer: premature EOF\n"},
        {block(std::string(17, 'x')), "Length (17) of PROT buffer > PBSZ=16\n"},
    };
    for (const auto& r : rows) {
        framing_setup(16);
        feed f(block("0123456789abcdef") + r.after);
        char buf[10];
        ASSERT_EQ(protected_read(f.fd(), buf, sizeof buf), 10);
        testing::internal::CaptureStderr();
        EXPECT_EQ(protected_read(f.fd(), buf, sizeof buf), 6) << r.message;
        EXPECT_EQ(std::string(buf, 6), "abcdef");
        EXPECT_EQ(protected_read(f.fd(), buf, sizeof buf), -2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
}

TEST_F(ProtectedFraming, ResetDropsStaleStateOfAnAbandonedTransfer)
{
    framing_setup(16);
    {
        // An abandoned send leaves bytes pending, an abandoned receive undelivered plaintext.
        socket_pair s;
        ASSERT_EQ(protected_write(s.a, "stale", 5), 5);
        ASSERT_EQ(write(s.b, block("leftover").data(), 12), 12);
        EXPECT_EQ(protected_getc(s.a), 'l');
    }
    protected_stream_reset(conn);
    socket_pair s;
    ASSERT_EQ(write(s.b, block("new").data(), 7), 7);
    ASSERT_EQ(write(s.b, block("").data(), 4), 4);
    char buf[16];
    EXPECT_EQ(protected_read(s.a, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "new");
    EXPECT_EQ(protected_flush(s.a), 0);
    s.close_a();
    EXPECT_EQ(drain(s.b), block(""));
}

TEST_F(ProtectedFraming, BlockLimitFollowsARenegotiatedSize)
{
    framing_setup(16);
    EXPECT_EQ(current_block_limit(), 16u);
    set_negotiated_buffer_size(8);
    EXPECT_EQ(current_block_limit(), 8u);
    set_negotiated_buffer_size(4096);   // never above the buffer
    EXPECT_EQ(protection_buffer_size(), 1024u);
    EXPECT_EQ(current_block_limit(), 1024u);
}

// Protected command lines and reply lines, on the paths that need no established context.

TEST(SecureCommand, ClearLevelSendsTheTextAsItIs)
{
    settings cfg;
    session conn(cfg);
    socket_pair s;
    conn.control_socket = s.a;
    const struct {
        const char* mechanism;
        int level;
    } rows[] = {{nullptr, level_clear}, {nullptr, level_private}, {"GSSAPI", level_clear}};
    for (const auto& r : rows) {
        conn.security = r.mechanism ? security::make(r.mechanism) : nullptr;
        conn.control_level = r.level;
        EXPECT_EQ(secure_command(conn, "RETR 100%s%d"), line_sent::sent);
        EXPECT_EQ(drain(s.b), "RETR 100%s%d\r\n");
    }
}

TEST(SecureCommand, SealingFailureSendsNothing)
{
    settings cfg;
    session conn(cfg);
    socket_pair s;
    conn.control_socket = s.a;
    conn.security = security::make("GSSAPI");   // but no context was ever established
    const struct {
        int level;
        const char* message;
    } rows[] = {{level_safe, "GSSAPI error: gss_seal MIC didn't complete\n"},
                {level_private, "GSSAPI error: gss_seal ENC didn't complete\n"}};
    for (const auto& r : rows) {
        conn.control_level = r.level;
        testing::internal::CaptureStderr();
        EXPECT_EQ(secure_command(conn, "PWD"), line_sent::not_protected);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("GSSAPI error major: "), std::string::npos) << err;
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(drain(s.b), "");
    }
}

TEST(UnsealReply, UndecodableTextIsReportedWithTheCodecText)
{
    settings cfg;
    session conn(cfg);
    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {"not base64!", "Can't base 64 decode reply 631 (Bad character in encoding)\n\"not base64!\"\n"},
        {"QUJD\r", "Can't base 64 decode reply 631 (Bad character in encoding)\n\"QUJD\r\"\n"},
        {"QQ", "Can't base 64 decode reply 631 (Encoding not properly padded)\n\"QQ\"\n"},
        {"Q", "Can't base 64 decode reply 631 (Decoded # of bits not a multiple of 8)\n\"Q\"\n"},
    };
    for (const auto& r : rows) {
        std::string plain = "untouched";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(unseal_reply(conn, 631, r.text, plain));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
    }
}

TEST(UnsealReply, TokenThatDoesNotUnsealIsReported)
{
    settings cfg;
    session conn(cfg);
    std::string plain;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(unseal_reply(conn, 632, "QUJDREVGR0g=", plain));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("GSSAPI error: failed unsealing reply\n"), std::string::npos) << err;
}
