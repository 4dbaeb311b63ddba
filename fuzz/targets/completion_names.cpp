// The names that Tab completion takes of a remote listing, whole or stopped at its bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interpreter/remote_names.h"

namespace {

// An independent statement of the rule: lines end at LF, CRs and LFs at a line's end are not
// part of the name, empty names are skipped, and a stopped listing's unended last line is
// left out.
std::vector<std::string> names_of(const std::string& bytes, bool complete)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos && !complete) break;
        std::string name = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) out.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte says whether the listing arrived whole.
    const bool complete = (data[0] & 1) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> names;
    if (!bytes.empty()) {
        FILE* list = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
        if (list == nullptr) return 0;
        const remote_names::listing got = remote_names::read_names(list, complete, names);
        fclose(list);
        std::vector<std::string> expected = names_of(bytes, complete);
        const bool more = expected.size() > remote_names::name_limit;
        if (more) expected.resize(remote_names::name_limit);
        if (names != expected) abort();
        const remote_names::listing should = more || !complete ? remote_names::listing::cut_short
                                                               : remote_names::listing::whole;
        if (got != should) abort();
    }
    return 0;
}
