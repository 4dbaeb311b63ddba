// Finding the mechanism of a connection, and the plain byte streams of token mechanisms.
#include "security/mechanism.h"

#include <cstring>

#include "platform/net.h"
#include "security/gssapi/mechanism.h"
#include "security/tls/mechanism.h"

namespace security {

ssize_t mechanism::read(int fd, void* data, std::size_t length) { return net::recv_some(fd, data, length); }

ssize_t mechanism::write(int fd, const void* data, std::size_t length) { return net::send_all(fd, data, length); }

std::shared_ptr<mechanism> make(const char* name, const options& settings)
{
    // One line per mechanism.
    if (strcmp(name, gssapi_mechanism::mechanism_name) == 0) return std::make_shared<gssapi_mechanism>(settings);
    if (strcmp(name, tls_mechanism::mechanism_name) == 0) return std::make_shared<tls_mechanism>(settings);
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
