// The protected data stream's block reader at the levels safe and private, with a real
// security context: length-prefixed blocks read through protected_read and protected_getc.
//
// Input: one settings byte (level, read style, chunk size), then records of one kind byte
// and a two-byte length followed by that many bytes:
//   kind & 3 == 0   a block the server seals (confidential at private) from the bytes
//   kind & 3 == 1   raw bytes put on the wire as they are (a length prefix, a token, noise)
//   kind & 3 == 2   a sealed block whose token has one byte flipped
//   kind & 3 == 3   a raw token behind a correct length prefix
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/common.h"
#include "security/stream.h"
#include "state/state.h"

namespace {

gss_ctx_id_t acceptor = GSS_C_NO_CONTEXT;
constexpr std::uint32_t buffer_size = 4096;

void put_block(std::string& wire, const std::string& token)
{
    std::uint32_t n = htonl(static_cast<std::uint32_t>(token.size()));
    wire.append(reinterpret_cast<const char*>(&n), 4);
    wire += token;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_output();
    settings cfg;
    session first(cfg);
    acceptor = fuzz::make_security_context(first);
    if (allocate_protection_buffer(buffer_size) != buffer_size) abort();
    set_negotiated_buffer_size(buffer_size);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 65536) return 0;
    int settings = data[0];
    bool confidential = settings & 1;
    ::settings cfg;
    session on(cfg);
    on.data_level = confidential ? level_private : level_safe;
    acceptor = fuzz::renew_security_context(on);
    std::string wire;
    // While only whole sealed blocks that fit the buffer came before the end block, the data
    // read must be exactly their plaintexts.
    std::string expected;
    bool predictable = true;
    bool ended = false;
    std::size_t pos = 1;
    while (pos + 3 <= size) {
        int kind = data[pos];
        std::size_t length = static_cast<std::size_t>(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        length = std::min(length, size - pos);
        const std::uint8_t* bytes = data + pos;
        pos += length;
        if ((kind & 3) != 0 && !ended) predictable = false;
        switch (kind & 3) {
        case 0: {
            std::string token = fuzz::server_seal(acceptor, confidential, bytes, length);
            if (!ended) {
                if (token.size() > buffer_size) predictable = false;
                else if (length == 0) ended = true;
                else expected.append(reinterpret_cast<const char*>(bytes), length);
            }
            put_block(wire, token);
            break;
        }
        case 1:
            wire.append(reinterpret_cast<const char*>(bytes), length);
            break;
        case 2: {
            std::string token = fuzz::server_seal(acceptor, confidential, bytes, length);
            std::size_t at = (static_cast<std::size_t>(kind) >> 2) % token.size();
            token[at] = static_cast<char>(token[at] ^ (length ? bytes[0] | 1 : 0x80));
            put_block(wire, token);
            break;
        }
        default:
            put_block(wire, std::string(reinterpret_cast<const char*>(bytes), length));
            break;
        }
    }
    fuzz::fed_socket s(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
    protected_stream_reset(on);
    std::size_t chunk = 1 + static_cast<std::size_t>(settings >> 2) * 97;
    char out[8192];
    std::string got;
    int r = 0;
    // Read to the end of the data, or to the reported failure, the way a transfer does.
    for (int calls = 0; calls < 100000; calls++) {
        if (settings & 2) {
            r = protected_getc(s.client);
            if (r >= 0) {
                got.push_back(static_cast<char>(r));
                continue;
            }
        } else {
            r = protected_read(s.client, out, std::min(chunk, sizeof out));
            if (r > static_cast<int>(std::min(chunk, sizeof out))) abort();
            if (r > 0) {
                got.append(out, static_cast<std::size_t>(r));
                continue;
            }
        }
        break;
    }
    if (predictable && ended && (got != expected || (r != 0 && r != -1))) abort();
    protected_stream_reset(on);
    return 0;
}
