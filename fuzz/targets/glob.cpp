// Local wildcard expansion against a small directory tree (nested directories, a hidden
// file, a link to a directory and one that loops).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "local/glob.h"

namespace {

void make_file(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    fputs("x\n", f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz-glob-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    std::string root = dir;
    for (const char* d : {"/a", "/a/b", "/a/b/c", "/d", "/.e", "/a b"}) mkdir((root + d).c_str(), 0755);
    for (const char* f : {"/x.c", "/y.h", "/a/x.c", "/a/b/z.c", "/a/b/c/w", "/d/[x]", "/.e/.f",
                          "/a b/q*", "/-n", "/{a,b}"})
        make_file(root + f);
    if (symlink("a", (root + "/link").c_str()) != 0) abort();
    if (symlink(".", (root + "/a/loop").c_str()) != 0) abort();
    if (chdir(dir) != 0) abort();
    setenv("HOME", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 512) return 0;
    std::string pattern(reinterpret_cast<const char*>(data), size);
    // The expansion stays inside the tree: no absolute start and no way up (a leading "~"
    // names the tree, being $HOME).
    if (pattern.find("..") != std::string::npos) return 0;
    if (!pattern.empty() && pattern[0] == '~' && pattern.size() > 1 && pattern[1] != '/') return 0;
    if (pattern.empty() || pattern[0] != '~') pattern = "./" + pattern;
    std::vector<std::string> names;
    std::string error;
    expand_wildcards(pattern, names, error);
    return 0;
}
