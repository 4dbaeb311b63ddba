// Microbenchmark of the GSS-API library's wrap and unwrap on data blocks of the size that
// gss_wrap_size_limit gives for a 1,048,576-byte token, with and without confidentiality.
// Needs a credential cache (KRB5CCNAME) for the initiator and a keytab (KRB5_KTNAME) for the
// acceptor of the named service; both ends of the context live in this process.
//
//   gss_wrap_bench ftp@localhost [megabytes]
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_generic.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void fail(const char* what, OM_uint32 major, OM_uint32 minor)
{
    fprintf(stderr, "%s failed: major %u minor %u\n", what, major, minor);
    exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s service@host [megabytes]\n", argv[0]);
        return 2;
    }
    const double megabytes = argc > 2 ? atof(argv[2]) : 512;
    OM_uint32 minor = 0, major;
    gss_buffer_desc name_text{strlen(argv[1]), argv[1]};
    gss_name_t target = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &name_text, GSS_C_NT_HOSTBASED_SERVICE, &target);
    if (major) fail("gss_import_name", major, minor);

    gss_ctx_id_t initiator = GSS_C_NO_CONTEXT, acceptor = GSS_C_NO_CONTEXT;
    gss_buffer_desc to_acceptor{0, nullptr}, to_initiator{0, nullptr};
    OM_uint32 init_major = GSS_S_CONTINUE_NEEDED;
    while (init_major == GSS_S_CONTINUE_NEEDED) {
        init_major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &initiator, target, GSS_C_NO_OID,
                                          GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                          to_initiator.length ? &to_initiator : GSS_C_NO_BUFFER, nullptr,
                                          &to_acceptor, nullptr, nullptr);
        if (GSS_ERROR(init_major)) fail("gss_init_sec_context", init_major, minor);
        gss_release_buffer(&minor, &to_initiator);
        if (to_acceptor.length == 0) break;
        major = gss_accept_sec_context(&minor, &acceptor, GSS_C_NO_CREDENTIAL, &to_acceptor,
                                       GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &to_initiator, nullptr,
                                       nullptr, nullptr);
        if (GSS_ERROR(major)) fail("gss_accept_sec_context", major, minor);
        gss_release_buffer(&minor, &to_acceptor);
    }

    printf("%-22s %10s %12s %12s\n", "mode", "block", "wrap MB/s", "unwrap MB/s");
    for (int conf = 1; conf >= 0; conf--) {
        OM_uint32 limit = 0;
        major = gss_wrap_size_limit(&minor, initiator, conf, GSS_C_QOP_DEFAULT, 1048576, &limit);
        if (major) fail("gss_wrap_size_limit", major, minor);
        std::vector<unsigned char> plain(limit);
        for (std::size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<unsigned char>(i * 131 + 7);
        const int blocks = static_cast<int>(megabytes * 1e6 / limit) + 1;

        // Wrap on the initiator (the client's put), keeping one token to unwrap.
        std::vector<unsigned char> token;
        double wrap_time = 0, unwrap_time = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; b++) {
            gss_buffer_desc in{plain.size(), plain.data()}, out{0, nullptr};
            major = gss_wrap(&minor, initiator, conf, GSS_C_QOP_DEFAULT, &in, nullptr, &out);
            if (major) fail("gss_wrap", major, minor);
            gss_release_buffer(&minor, &out);
        }
        wrap_time = seconds_since(t0);

        // Unwrap on the initiator of tokens the acceptor wrapped (the client's get). Each
        // token is unwrapped once: the context refuses replays, so make them in advance in
        // small batches.
        const int batch = 16;
        int done = 0;
        while (done < blocks) {
            std::vector<gss_buffer_desc> tokens;
            for (int b = 0; b < batch && done + b < blocks; b++) {
                gss_buffer_desc in{plain.size(), plain.data()}, out{0, nullptr};
                major = gss_wrap(&minor, acceptor, conf, GSS_C_QOP_DEFAULT, &in, nullptr, &out);
                if (major) fail("gss_wrap (acceptor)", major, minor);
                tokens.push_back(out);
            }
            t0 = std::chrono::steady_clock::now();
            for (auto& t : tokens) {
                gss_buffer_desc out{0, nullptr};
                major = gss_unwrap(&minor, initiator, &t, &out, nullptr, nullptr);
                if (major) fail("gss_unwrap", major, minor);
                if (out.length != plain.size()) fail("gss_unwrap length", 0, 0);
                gss_release_buffer(&minor, &out);
            }
            unwrap_time += seconds_since(t0);
            for (auto& t : tokens) gss_release_buffer(&minor, &t);
            done += static_cast<int>(tokens.size());
        }
        const double bytes = static_cast<double>(blocks) * limit;
        printf("%-22s %10u %12.1f %12.1f\n", conf ? "private (confidential)" : "safe (integrity)", limit,
               bytes / wrap_time / 1e6, bytes / unwrap_time / 1e6);
    }
    return 0;
}
