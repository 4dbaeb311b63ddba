// The reply reader fed through a socket pair: multi-line replies, Telnet option requests,
// the 227 capture, search keys, a lost connection, and (with a security context) protected
// replies 631/632/633 mixed with plain lines.
//
// Input: one byte of settings, then the server's bytes. In the protected setting a line that
// starts with a byte 0x01..0x03 is sealed by the server side (631 safe, 632 private, 633
// confidential: the plaintext is the rest of the line) and sent as "63x <base64>\r\n"; every
// other line goes as it is.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/reply.h"
#include "fuzz/common.h"
#include "security/base64.h"
#include "state/state.h"

namespace {

gss_ctx_id_t acceptor = GSS_C_NO_CONTEXT;

std::string protect_lines(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t end = pos;
        while (end < size && data[end] != '\n') end++;
        std::size_t next = end < size ? end + 1 : end;
        int kind = data[pos];
        if (kind >= 1 && kind <= 3) {
            bool confidential = kind != 1;
            std::string token = fuzz::server_seal(acceptor, confidential, data + pos + 1, end - pos - 1);
            std::vector<char> text(base64_encoded_size(token.size()) + 1);
            std::size_t n = token.size();
            base64_encode(token.data(), text.data(), n);
            out += kind == 1 ? "631 " : kind == 2 ? "632 " : "633 ";
            out.append(text.data(), n);
            out += "\r\n";
        } else {
            out.append(reinterpret_cast<const char*>(data + pos), next - pos);
        }
        pos = next;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_output();
    if (getenv("FUZZ_KRB_DIR") != nullptr) {
        settings cfg;
        session first(cfg);
        acceptor = fuzz::make_security_context(first);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 65536) return 0;
    int settings = data[0];
    data++;
    size--;
    // A fresh session for every input, as a new connection would have.
    ::settings cfg;
    cfg.verbose = (settings & 3) - 1;
    cfg.tag_with_host = (settings >> 2) & 1;
    session on(cfg);
    bool secured = (settings & 8) && acceptor != GSS_C_NO_CONTEXT;
    if (secured) {
        acceptor = fuzz::renew_security_context(on);
        on.control_level = (settings & 16) ? level_private : level_safe;
    }
    std::string bytes = secured ? protect_lines(data, size) : std::string(reinterpret_cast<const char*>(data), size);
    fuzz::fed_socket s(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    on.control_socket = s.take_client();
    on.is_connected = 1;
    on.host_name = "srv";
    // Read replies until the connection ends, as a session would.
    for (int replies = 0; replies < 1000; replies++) {
        const reply r = read_reply(on, (settings & 64) != 0, (settings & 32) ? "MDTM" : nullptr);
        if (r.reply_class == 0 || on.control_socket < 0) break;
    }
    if (on.control_socket >= 0) close(on.control_socket);
    return 0;
}
