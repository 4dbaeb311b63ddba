// The base64 codec: encodings, the strict decoder's results and the result texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/base64.h"

namespace {

std::string encode(const std::string& in)
{
    // The extra byte is for the terminator, which base64_encoded_size leaves out. Filling with
    // 0x7f makes the check for '\0' below prove that the encoder wrote it.
    std::vector<char> out(base64_encoded_size(in.size()) + 1, '\x7f');
    // Goes in as the number of input bytes and comes back as the number of characters written.
    std::size_t len = in.size();
    EXPECT_EQ(base64_encode(in.data(), out.data(), len), 0);
    EXPECT_EQ(out[len], '\0');
    return std::string(out.data(), len);
}

struct decoded {
    int code;
    std::string bytes;
};

decoded decode(const char* text)
{
    std::vector<unsigned char> out(base64_decoded_bound(strlen(text)));
    // An arbitrary marker: a failed decode must leave it as it is.
    std::size_t len = 12345;
    int code = base64_decode(text, out.data(), len);
    if (code != 0) {
        EXPECT_EQ(len, 12345u) << "length must be left alone on failure: " << text;
        return {code, ""};
    }
    return {0, std::string(reinterpret_cast<const char*>(out.data()), len)};
}

}  // namespace

TEST(Base64, EncodesWithPadding)
{
    // The inputs are std::string because one holds a zero byte. That row, 00 ff fe, splits into
    // the six-bit values 0, 15, 63, 62, giving "AP/+".
    const struct {
        std::string in;
        const char* out;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& r : rows) EXPECT_EQ(encode(r.in), r.out) << r.in;
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::string data;
    // Covers lengths 0 to 599, so all three remainders modulo 3 occur. As 37 is odd, i * 37 + 11
    // runs through all 256 byte values in every 256 steps.
    for (int i = 0; i < 600; i++) {
        const std::string text = encode(data);
        EXPECT_EQ(text.size(), base64_encoded_size(data.size()));
        decoded d = decode(text.c_str());
        ASSERT_EQ(d.code, 0) << i;
        ASSERT_EQ(d.bytes, data) << i;
        data.push_back(static_cast<char>(i * 37 + 11));
    }
}

TEST(Base64, StrictDecoderResults)
{
    // Code 3 wins over code 2 when bits are left over: in "Zh", 'h' is 33 (100001) and its low
    // four bits are not zero, whereas 'g' is 32 (100000), so "Zg" only lacks padding. After whole
    // groups a '=' ends the decoding, and what follows it is ignored.
    const struct {
        const char* text;
        int code;
        std::string bytes;
    } rows[] = {
        {"", 0, ""},
        {"Zm9v", 0, "foo"},
        {"Zg==", 0, "f"},
        {"Zm8=", 0, "fo"},
        {"Zm9v=garbage after whole groups", 0, "foo"},
        {"Zm9v=", 0, "foo"},
        {"Zg", 2, ""},            // two characters, no padding
        {"Zg=", 2, ""},
        {"Zg==x", 2, ""},         // anything after the pad
        {"Zg===", 2, ""},
        {"Zm8", 2, ""},
        {"Zm8==", 2, ""},
        {"Z", 3, ""},             // six bits cannot make a byte
        {"Z==", 3, ""},
        {"Zm9vY", 3, ""},
        {"Zh==", 3, ""},          // unused low bits set, before the padding is looked at
        {"Zh", 3, ""},
        {"Zm9=", 3, ""},
        {"Zm 9v", 1, ""},         // whitespace, CR and LF are not in the alphabet
        {"Zm9v\r\n", 1, ""},
        {"Zm9v\n", 1, ""},
        {"Zm-v", 1, ""},
        {"\xc3\xa9", 1, ""},
    };
    for (const auto& r : rows) {
        decoded d = decode(r.text);
        EXPECT_EQ(d.code, r.code) << '"' << r.text << '"';
        // decode() returns no bytes on failure, so only successful rows have something to compare.
        if (r.code == 0) {
            EXPECT_EQ(d.bytes, r.bytes) << r.text;
        }
    }
}

TEST(Base64, ResultTexts)
{
    EXPECT_STREQ(base64_error_text(0), "Success");
    EXPECT_STREQ(base64_error_text(1), "Bad character in encoding");
    EXPECT_STREQ(base64_error_text(2), "Encoding not properly padded");
    EXPECT_STREQ(base64_error_text(3), "Decoded # of bits not a multiple of 8");
    // Codes outside 0 to 3, negative ones included, share one text.
    EXPECT_STREQ(base64_error_text(4), "Unknown error");
    EXPECT_STREQ(base64_error_text(-1), "Unknown error");
}
