#include "local/url.h"

#include <cstring>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes. A decoded NUL, CR or LF could end a command early: refused.
bool percent_decode(const std::string& in, std::string& out, std::string& error)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '%') {
            const bool two_follow = i + 2 < in.size();
            const int high = two_follow ? hex_value(in[i + 1]) : -1;
            const int low = two_follow ? hex_value(in[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "bad percent escape";
                return false;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0' || c == '\r' || c == '\n') {
            error = "control character in URL";
            return false;
        }
        out += c;
    }
    return true;
}

bool parse_port(const std::string& text, uint16_t& port, std::string& error)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 65535) break;
        value = value * 10 + (c - '0');
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || value < 1 ||
        value > 65535) {
        error = "bad port number";
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// "host", "host:port", "[v6]", "[v6]:port", or (not in a URL) a bare IPv6 address.
bool parse_host_port(const std::string& text, bool in_url, host_target& out, std::string& error)
{
    std::string port_text;
    bool has_port = false;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close == 1) {
            error = "bad IPv6 address in brackets";
            return false;
        }
        out.host = text.substr(1, close - 1);
        if (out.host.find(':') == std::string::npos) {
            error = "bad IPv6 address in brackets";
            return false;
        }
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                error = "bad IPv6 address in brackets";
                return false;
            }
            port_text = rest.substr(1);
            has_port = true;
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            out.host = text.substr(0, colon);
            port_text = text.substr(colon + 1);
            has_port = true;
        } else if (colon != std::string::npos && in_url) {
            error = "an IPv6 address in a URL needs brackets";
            return false;
        } else {
            out.host = text;
        }
    }
    if (in_url) {
        // A zone of an IPv6 address comes as %25 in a URL.
        const std::string written = out.host;
        if (!percent_decode(written, out.host, error)) return false;
    }
    if (out.host.empty()) {
        error = "no host name";
        return false;
    }
    if (out.host.find_first_of("[]/@ \t") != std::string::npos) {
        error = "bad host name";
        return false;
    }
    return !has_port || parse_port(port_text, out.port, error);
}

// Percent-decodes a URL's part; the other forms are taken as written.
bool take_part(const std::string& in, bool url, std::string& out, std::string& error)
{
    if (url) return percent_decode(in, out, error);
    out = in;
    return true;
}

// "user" or "user:password" before the '@' (in a URL; elsewhere the user alone).
bool parse_user_info(const std::string& text, host_target& out, std::string& error)
{
    const std::size_t colon = out.is_url ? text.find(':') : std::string::npos;
    if (!take_part(text.substr(0, colon), out.is_url, out.user, error)) return false;
    out.has_user = true;
    if (colon != std::string::npos) {
        if (!percent_decode(text.substr(colon + 1), out.password, error)) return false;
        out.has_password = true;
    }
    if (out.user.empty()) {
        error = "empty user name";
        return false;
    }
    return true;
}

}  // namespace

bool parse_host_target(const std::string& word, host_target& out, std::string& error)
{
    out = host_target{};
    error.clear();
    std::string rest = word;
    for (const char* scheme : {"ftp://", "ftps://"}) {
        if (rest.compare(0, strlen(scheme), scheme) == 0) {
            out.is_url = true;
            out.tls = scheme[3] == 's';
            rest.erase(0, strlen(scheme));
        }
    }
    if (!out.is_url && rest.find("://") != std::string::npos) {
        error = "not an ftp:// or ftps:// URL";
        return false;
    }
    std::string authority = rest;
    if (out.is_url) {
        const std::size_t slash = rest.find('/');
        authority = rest.substr(0, slash);
        if (slash != std::string::npos) {
            out.has_path = true;
            if (!percent_decode(rest.substr(slash + 1), out.path, error)) return false;
        }
    }
    // The last '@' ends the user part: a password may hold an '@' of its own.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        if (!parse_user_info(authority.substr(0, at), out, error)) return false;
        authority.erase(0, at + 1);
    }
    return parse_host_port(authority, out.is_url, out, error);
}
