// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks) with a strict decoder.
// Results: 0 success, 1 bad character, 2 not properly padded, 3 bits not a multiple of 8.
#pragma once

#include <cstddef>

// Encodes `length` bytes of `input` into `output` followed by a NUL; `length` becomes the
// number of characters written. `output` must hold base64_encoded_size(length) + 1 bytes.
// Always returns 0.
int base64_encode(const void* input, char* output, std::size_t& length);

// Decodes the NUL-terminated `input` into `output` (not NUL-terminated). On success sets
// `length` to the bytes produced and returns 0; on failure returns the code and leaves
// `length` alone. `output` must hold base64_decoded_bound(strlen(input)) bytes.
int base64_decode(const char* input, void* output, std::size_t& length);

// The fixed text of a result code ("Unknown error" for codes outside the table).
const char* base64_error_text(int code);

// Characters of the encoding of n bytes (without the NUL).
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// The most bytes that a text of n characters can decode to.
constexpr std::size_t base64_decoded_bound(std::size_t n) { return n / 4 * 3 + 2; }
