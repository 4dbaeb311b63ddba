#include "common.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "security/gss.h"

namespace fuzz {

void silence_output()
{
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) return;
    dup2(null, 1);
    close(null);
}

fed_socket::fed_socket(const std::uint8_t* data, std::size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    client = fds[0];
    server = fds[1];
    // The whole input must fit before the client reads: the targets bound their input size.
    int room = 1 << 20;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = write(server, data + done, size - done);
        if (w <= 0) abort();
        done += static_cast<std::size_t>(w);
    }
    shutdown(server, SHUT_WR);
}

fed_socket::~fed_socket()
{
    if (client >= 0) close(client);
    if (server >= 0) close(server);
}

int fed_socket::take_client()
{
    int fd = client;
    client = -1;
    return fd;
}

namespace {

[[noreturn]] void fail(const char* what, OM_uint32 major, OM_uint32 minor)
{
    fprintf(stderr, "fuzz: cannot make a security context: %s (major %u, minor %u)\n", what,
            major, minor);
    abort();
}

void set_env(const char* dir, const char* name, const char* prefix, const char* file)
{
    std::string value = std::string(prefix) + dir + "/" + file;
    setenv(name, value.c_str(), 1);
}

std::string saved_initiator;
std::string saved_acceptor;
gss_ctx_id_t current_acceptor = GSS_C_NO_CONTEXT;

}  // namespace

gss_ctx_id_t make_security_context()
{
    const char* dir = getenv("FUZZ_KRB_DIR");
    if (dir == nullptr || *dir == '\0') {
        fprintf(stderr, "fuzz: FUZZ_KRB_DIR is not set (scripts/fuzz.sh makes it)\n");
        abort();
    }
    set_env(dir, "KRB5_CONFIG", "", "krb5.conf");
    set_env(dir, "KRB5CCNAME", "FILE:", "ccache");
    set_env(dir, "KRB5_KTNAME", "FILE:", "service.keytab");
    set_env(dir, "KRB5RCACHEDIR", "", "rcache");
    setenv("KRB5RCACHETYPE", "none", 1);

    OM_uint32 minor = 0;
    gss_name_t target = GSS_C_NO_NAME;
    char name_text[] = "ftp@localhost";
    gss_buffer_desc name_buf{sizeof name_text, name_text};
    OM_uint32 major = gss_import_name(&minor, &name_buf, GSS_C_NT_HOSTBASED_SERVICE, &target);
    if (major != GSS_S_COMPLETE) fail("import_name", major, minor);

    gss_ctx_id_t acceptor = GSS_C_NO_CONTEXT;
    gss_buffer_desc from_server{0, nullptr};
    OM_uint32 init_major = GSS_S_CONTINUE_NEEDED;
    OM_uint32 accept_major = GSS_S_CONTINUE_NEEDED;
    for (int round = 0; round < 4 && (init_major != GSS_S_COMPLETE || accept_major != GSS_S_COMPLETE); round++) {
        gss_buffer_desc to_server{0, nullptr};
        if (init_major != GSS_S_COMPLETE) {
            init_major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &security_context, target,
                                              kerberos_v5_mechanism(),
                                              GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG,
                                              0, GSS_C_NO_CHANNEL_BINDINGS, &from_server, nullptr,
                                              &to_server, nullptr, nullptr);
            if (GSS_ERROR(init_major)) fail("init_sec_context", init_major, minor);
        }
        if (from_server.value) gss_release_buffer(&minor, &from_server);
        if (to_server.length == 0) break;
        accept_major = gss_accept_sec_context(&minor, &acceptor, GSS_C_NO_CREDENTIAL, &to_server,
                                              GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                              &from_server, nullptr, nullptr, nullptr);
        gss_release_buffer(&minor, &to_server);
        if (GSS_ERROR(accept_major)) fail("accept_sec_context", accept_major, minor);
    }
    if (from_server.value) gss_release_buffer(&minor, &from_server);
    gss_release_name(&minor, &target);
    if (init_major != GSS_S_COMPLETE || accept_major != GSS_S_COMPLETE)
        fail("exchange did not complete", init_major, accept_major);
    gss_buffer_desc exported{0, nullptr};
    major = gss_export_sec_context(&minor, &security_context, &exported);
    if (major != GSS_S_COMPLETE) fail("export (initiator)", major, minor);
    saved_initiator.assign(static_cast<const char*>(exported.value), exported.length);
    gss_release_buffer(&minor, &exported);
    major = gss_export_sec_context(&minor, &acceptor, &exported);
    if (major != GSS_S_COMPLETE) fail("export (acceptor)", major, minor);
    saved_acceptor.assign(static_cast<const char*>(exported.value), exported.length);
    gss_release_buffer(&minor, &exported);
    return renew_security_context();
}

gss_ctx_id_t renew_security_context()
{
    OM_uint32 minor = 0;
    if (security_context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &security_context, nullptr);
    if (current_acceptor != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &current_acceptor, nullptr);
    gss_buffer_desc in{saved_initiator.size(), saved_initiator.data()};
    OM_uint32 major = gss_import_sec_context(&minor, &in, &security_context);
    if (major != GSS_S_COMPLETE) fail("import (initiator)", major, minor);
    gss_buffer_desc in2{saved_acceptor.size(), saved_acceptor.data()};
    major = gss_import_sec_context(&minor, &in2, &current_acceptor);
    if (major != GSS_S_COMPLETE) fail("import (acceptor)", major, minor);
    return current_acceptor;
}

std::string server_seal(gss_ctx_id_t acceptor, bool confidential, const std::uint8_t* data,
                        std::size_t size)
{
    OM_uint32 minor = 0;
    gss_buffer_desc in{size, const_cast<std::uint8_t*>(data)};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 major = gss_wrap(&minor, acceptor, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &in,
                               nullptr, &out);
    if (major != GSS_S_COMPLETE) fail("wrap", major, minor);
    std::string token(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return token;
}

}  // namespace fuzz
