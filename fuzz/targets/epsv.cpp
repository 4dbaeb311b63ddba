// The text of a 229 reply (extended passive mode): delimiters, empty fields and the port.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "transfer/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint16_t port = 0;
    std::string error;
    bool ok = parse_extended_passive_reply(std::string(reinterpret_cast<const char*>(data), size), port, error);
    // A port is 1 to 65535; a refusal says why.
    if (ok && ntohs(port) == 0) abort();
    if (!ok && error.empty()) abort();
    return 0;
}
