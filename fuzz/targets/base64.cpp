// base64: the strict decoder on any text, and both directions against each other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "security/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> decoded(base64_decoded_bound(strlen(text.c_str())));
    std::size_t length = 0;
    if (base64_decode(text.c_str(), decoded.data(), length) == 0) {
        // What was accepted encodes back to the text itself, up to where the decoder stopped.
        std::vector<char> again(base64_encoded_size(length) + 1);
        std::size_t n = length;
        base64_encode(decoded.data(), again.data(), n);
        if (text.compare(0, n, again.data(), n) != 0) abort();
    }
    // Any bytes survive a round trip.
    std::vector<char> encoded(base64_encoded_size(size) + 1);
    std::size_t n = size;
    base64_encode(data, encoded.data(), n);
    if (n != base64_encoded_size(size) || encoded[n] != '\0') abort();
    std::vector<unsigned char> back(base64_decoded_bound(n));
    std::size_t back_length = 0;
    if (base64_decode(encoded.data(), back.data(), back_length) != 0) abort();
    if (back_length != size || (size && memcmp(back.data(), data, size) != 0)) abort();
    return 0;
}
