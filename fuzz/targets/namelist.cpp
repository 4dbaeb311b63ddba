// The name list of a multiple-file command as a server sends it, and the check that keeps
// each local name inside the working directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/multi.h"

namespace {

// An independent statement of the rule: not absolute, no ".." component.
bool stays_inside(const std::string& name)
{
    if (!name.empty() && name[0] == '/') return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    FILE* list = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (list == nullptr) return 0;
    std::string name;
    for (int lines = 0; lines <= static_cast<int>(size); lines++) {
        list_line kind = read_list_line(list, name);
        if (kind == list_line::end) break;
        if (kind != list_line::name) continue;
        if (name.size() > listed_name_limit) abort();
        if (!local_name_escapes(name) && !stays_inside(name)) abort();
    }
    fclose(list);
    return 0;
}
