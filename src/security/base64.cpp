// The base64 codec that carries security tokens inside control-connection lines.
#include "security/base64.h"

#include <cstdint>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The numbers are the result codes promised in the header, and base64_error_text maps the same
// values.
enum : int {
    base64_ok = 0,
    base64_bad_character = 1,
    base64_bad_padding = 2,
    base64_bad_bit_count = 3,
};

// Value of an alphabet character, or -1.
int char_value(unsigned char c)
{
    // The offsets must stay the inverse of the positions in alphabet, or decoding would not undo
    // encoding.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// True when `rest` is exactly `pad`.
bool is_exactly(const char* rest, const char* pad)
{
    while (*pad) {
        // A rest shorter than pad fails here at its NUL, so nothing beyond the end is read.
        if (*rest++ != *pad++) return false;
    }
    return *rest == '\0';
}

}  // namespace

int base64_encode(const void* input, char* output, std::size_t& length)
{
    const auto* in = static_cast<const unsigned char*>(input);
    // length is both input and result, so the byte count is kept before it is overwritten.
    const std::size_t n = length;
    char* out = output;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = alphabet[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        // Two bytes give 16 bits, filled with zeros to 18 for three characters: "Ma" is 4d 61, the
        // values 19, 22 and 4, and so "TWE=".
        uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
    length = static_cast<std::size_t>(out - output);
    return base64_ok;
}

// Collects four characters into 24 bits and writes three bytes, then treats a shorter last group
// by its size. Bytes of earlier groups are already in output when a later error is returned, so on
// failure its content must not be used.
int base64_decode(const char* input, void* output, std::size_t& length)
{
    auto* out = static_cast<unsigned char*>(output);
    std::size_t produced = 0;
    uint32_t group = 0;     // the 6-bit values of the current group
    int in_group = 0;       // alphabet characters taken into it
    int last_value = 0;
    const char* p = input;
    for (; *p && *p != '='; p++) {
        int v = char_value(static_cast<unsigned char>(*p));
        if (v < 0) return base64_bad_character;
        last_value = v;
        group = group << 6 | static_cast<uint32_t>(v);
        if (++in_group == 4) {
            out[produced++] = static_cast<unsigned char>(group >> 16);
            out[produced++] = static_cast<unsigned char>(group >> 8);
            out[produced++] = static_cast<unsigned char>(group);
            // Starting each group from zero keeps it within 24 bits and free of the previous
            // group's bits.
            group = 0;
            in_group = 0;
        }
    }
    switch (in_group) {
    // A single character carries 6 bits, too few for a byte.
    case 1:
        return base64_bad_bit_count;
    case 2:
        // Two characters hold 12 bits, of which the low 4 are filler and must be zero. "TQ==" has
        // 19 and 16, giving 4d0 and the byte 4d; "TR==" ends in 17 and is refused. This test
        // precedes the padding test, so "TR" reports the bit count as well.
        if (last_value & 0x0f) return base64_bad_bit_count;
        if (!is_exactly(p, "==")) return base64_bad_padding;
        out[produced++] = static_cast<unsigned char>(group >> 4);
        break;
    case 3:
        // Three characters hold 18 bits: two bytes and 2 filler bits, which must be zero. The
        // shifts by 10 and 2 drop the filler, and the cast keeps the low 8 bits.
        if (last_value & 0x03) return base64_bad_bit_count;
        if (!is_exactly(p, "=")) return base64_bad_padding;
        out[produced++] = static_cast<unsigned char>(group >> 10);
        out[produced++] = static_cast<unsigned char>(group >> 2);
        break;
    default:
        break;   // whole groups: whatever follows a "=" is not examined
    }
    // Reached only on success; an empty input arrives here with 0 bytes produced.
    length = produced;
    return base64_ok;
}

const char* base64_error_text(int code)
{
    switch (code) {
    case base64_ok: return "Success";
    case base64_bad_character: return "Bad character in encoding";
    case base64_bad_padding: return "Encoding not properly padded";
    case base64_bad_bit_count: return "Decoded # of bits not a multiple of 8";
    default: return "Unknown error";
    }
}
