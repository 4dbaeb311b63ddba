// The .netrc reader on any file contents: entries, quoting, macros and the mode checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/common.h"
#include "interpreter/macros.h"
#include "local/netrc.h"
#include "state/state.h"

namespace {
std::string netrc_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz-netrc-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    setenv("HOME", dir, 1);
    netrc_path = std::string(dir) + "/.netrc";
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte picks the file mode (private or readable by others) and the host.
    bool private_mode = (data[0] & 1) == 0;
    const char* host = (data[0] & 2) ? "default.example" : "host.example";
    data++;
    size--;
    int fd = open(netrc_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    fchmod(fd, private_mode ? 0600 : 0644);
    close(fd);
    clear_macros();
    netrc_values values;
    read_netrc(host, "", false, values);   // no official name; for the primary connection
    if (macros.count < 0 || macros.count > macro_limit) abort();
    return 0;
}
