// What the program and the TLS module (ftp_tls.so, built from this folder) agree on: the
// module's file name and its one entry point, which makes a TLS mechanism. Only
// security/mechanism.cpp loads the module.
#pragma once

#include "security/mechanism.h"

// Where the module is installed, relative to the program's directory.
#ifndef FTP_MODULE_RELDIR
#define FTP_MODULE_RELDIR "../lib/ftp"
#endif

namespace security {

constexpr const char* tls_module_mechanism = "TLS";
constexpr const char* tls_module_file = "ftp_tls.so";
constexpr const char* tls_module_entry = "ftp_tls_make";
// A new TLS mechanism set up from `settings`; the caller owns (and deletes) it.
typedef mechanism* (*tls_module_factory)(const options& settings);

}  // namespace security
