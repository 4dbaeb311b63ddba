// The GSSAPI mechanism (RFC 2228 with the GSS-API of RFC 2744, Kerberos V5): the AUTH GSSAPI
// and ADAT exchange, MIC and ENC lines, and sealed data blocks, on one security context per
// instance.
#pragma once

#include <gssapi/gssapi.h>

#include "security/mechanism.h"

namespace security {

class gssapi_mechanism final : public mechanism {
public:
    static constexpr const char* mechanism_name = "GSSAPI";

    // Reads `forward_credentials`.
    explicit gssapi_mechanism(const options& settings = options())
        : forward_credentials_(settings.forward_credentials)
    {
    }
    ~gssapi_mechanism() override { end(); }
    gssapi_mechanism(const gssapi_mechanism&) = delete;
    gssapi_mechanism& operator=(const gssapi_mechanism&) = delete;

    const char* name() const override { return mechanism_name; }
    bool supports_level(int level) const override;
    bool authenticate(control_channel& channel) override;
    bool protect_command(int level, const char* text, std::size_t length,
                         std::vector<unsigned char>& token, std::string& error) override;
    bool unprotect_reply(const unsigned char* token, std::size_t length, std::size_t limit,
                         std::string& plain, std::string& error) override;
    bool block_limit(int level, uint32_t token_size, uint32_t& limit, std::string& error) override;
    bool protect_block(int level, const unsigned char* data, std::size_t length, block_area& area,
                       std::size_t& token_length, std::string& error) override;
    bool unprotect_block(int level, unsigned char* token, std::size_t length, std::size_t capacity,
                         std::size_t& plain_start, std::size_t& plain_length,
                         std::string& error) override;
    void end() override;

private:
    bool forward_credentials_;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

}  // namespace security
