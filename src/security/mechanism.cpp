// Finding the mechanism of a connection, and the plain byte streams of token mechanisms.
#include "security/mechanism.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/net.h"
#include "security/gssapi/mechanism.h"
#include "security/tls/module.h"

namespace security {

ssize_t mechanism::read(int fd, void* data, std::size_t length) { return net::recv_some(fd, data, length); }

ssize_t mechanism::write(int fd, const void* data, std::size_t length) { return net::send_all(fd, data, length); }

namespace {

// The directory of the running program, with its trailing slash; empty when unknown.
std::string program_directory()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    std::string dir(path, static_cast<std::size_t>(n));
    const std::size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

// The TLS mechanism lives in a module of its own, so that a session without TLS never has
// the loader map and relocate the TLS library. It is loaded on first use from beside the
// program (the build tree), else from the install directory relative to the program, and
// kept loaded. Null, with the loader's text in `error`, when it cannot be loaded.
tls_module_factory tls_factory(std::string& error)
{
    static tls_module_factory factory = nullptr;
    if (factory != nullptr) return factory;
    const std::string dir = program_directory();
    // Never a path relative to the working directory.
    if (dir.empty()) {
        error = "the program's directory is unknown";
        return nullptr;
    }
    std::string path = dir + tls_module_file;
    if (access(path.c_str(), F_OK) != 0) path = dir + FTP_MODULE_RELDIR "/" + tls_module_file;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : path + ": cannot be loaded";
        return nullptr;
    }
    factory = reinterpret_cast<tls_module_factory>(dlsym(handle, tls_module_entry));
    if (factory == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : path + ": no " + tls_module_entry;
        dlclose(handle);
    }
    return factory;
}

std::shared_ptr<mechanism> make_tls(const options& settings)
{
    std::string error;
    const tls_module_factory factory = tls_factory(error);
    if (factory == nullptr) {
        fflush(stdout);
        fprintf(stderr, "ftp: TLS is not available: %s\n", error.c_str());
        return nullptr;
    }
    return std::shared_ptr<mechanism>(factory(settings));
}

}  // namespace

std::shared_ptr<mechanism> make(const char* name, const options& settings)
{
    // One line per mechanism.
    if (strcmp(name, gssapi_mechanism::mechanism_name) == 0) return std::make_shared<gssapi_mechanism>(settings);
    if (strcmp(name, tls_module_mechanism) == 0) return make_tls(settings);
    return nullptr;
}

mechanism* in_force(const session& c)
{
    return c.security.get();
}

mechanism& without_session()
{
    static const std::shared_ptr<mechanism> none = make(gssapi_mechanism::mechanism_name);
    return *none;
}

}  // namespace security
