// The protected-reply decoder: the base64 text of a 631/632/633 line, unsealed with a real
// security context.
//
// Input: one byte that picks the code and the form, then the text. Form "raw": the text is
// the encoded part as the server sent it. Form "sealed": the server side seals the text
// first (and may cut or flip a byte of the token, as the settings byte says), so that
// decoding and unsealing go all the way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/secure.h"
#include "fuzz/common.h"
#include "security/base64.h"
#include "state/state.h"

namespace {
gss_ctx_id_t acceptor = GSS_C_NO_CONTEXT;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_output();
    settings cfg;
    session first(cfg);
    acceptor = fuzz::make_security_context(first);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 20000) return 0;
    int settings = data[0];
    data++;
    size--;
    static const int codes[] = {631, 632, 633, 600};
    int code = codes[settings & 3];
    ::settings cfg;
    session on(cfg);
    on.control_level = code == 631 ? level_safe : level_private;
    std::string encoded;
    acceptor = fuzz::renew_security_context(on);
    if (settings & 4) {
        std::string token = fuzz::server_seal(acceptor, code != 631, data, size);
        if ((settings & 8) && !token.empty()) {
            std::size_t at = static_cast<std::size_t>(settings >> 4) % token.size();
            token[at] = static_cast<char>(token[at] ^ 0x5a);
        }
        if ((settings & 16) && token.size() > 1) token.resize(token.size() / 2);
        std::vector<char> text(base64_encoded_size(token.size()) + 1);
        std::size_t n = token.size();
        base64_encode(token.data(), text.data(), n);
        encoded.assign(text.data(), n);
    } else {
        encoded.assign(reinterpret_cast<const char*>(data), size);
    }
    std::string plain;
    bool ok = unseal_reply(on, code, encoded, plain);
    // An untouched sealed text comes back as its first line (up to a LF or NUL, without the
    // CR before the LF), unless it is too long for a reply.
    if ((settings & 4) && !(settings & 24)) {
        std::string sealed(reinterpret_cast<const char*>(data), size);
        std::size_t n = sealed.find_first_of(std::string("\n\0", 2));
        std::string line = sealed.substr(0, n);
        if (n != std::string::npos && sealed[n] == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
        bool fits = size < 10237;
        if (ok != fits || (ok && plain != line)) abort();
    }
    return 0;
}
