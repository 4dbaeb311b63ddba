// The address text of a 227 reply.
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "transfer/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sockaddr_in endpoint{};
    // The result is ignored because refusing the text is a valid outcome; only a crash counts.
    parse_passive_address(std::string(reinterpret_cast<const char*>(data), size), endpoint);
    return 0;
}
