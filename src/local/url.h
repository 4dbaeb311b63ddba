// The host word of the command line: an ftp:// or ftps:// URL, or a host with an optional
// user ("user@host") and port ("host:port", "[v6]:port").
#pragma once

#include <cstdint>
#include <string>

struct host_target {
    bool is_url = false;     // written as ftp:// or ftps://
    bool tls = false;        // ftps://
    bool has_user = false;
    bool has_password = false;
    std::string user;        // percent-decoded
    std::string password;    // percent-decoded
    std::string host;        // an IPv6 literal without its brackets
    uint16_t port = 0;       // 0: none given (host byte order)
    bool has_path = false;   // a '/' followed the host
    std::string path;        // percent-decoded, after the '/' that ends the host part

    // A URL whose path names a file to fetch (not empty, no '/' at its end).
    bool names_file() const { return has_path && !path.empty() && path.back() != '/'; }
};

// Splits `word` into `out`. False with `error` set ("bad percent escape", ...) when the word
// cannot name a server. A word with more than one ':' and no brackets is an IPv6 address.
bool parse_host_target(const std::string& word, host_target& out, std::string& error);
