// The escaping of server text for the terminal: whatever comes in, what goes out holds no
// control character but TAB, LF and CR LF, is valid UTF-8 without C1 code points, and does
// not depend on where the text was cut.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/terminal_text.h"

namespace {

// True when `s` is valid UTF-8 whose only controls are TAB, LF and CR before LF.
bool safe_for_terminal(const std::string& s)
{
    for (std::size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            if (i + 1 >= s.size() || s[i + 1] != '\n') return false;
            continue;
        }
        if (c < 0x20 && c != '\t' && c != '\n') return false;
        if (c == 0x7f) return false;
        if (c < 0x80) continue;
        std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = c & (0x7f >> n);
        for (std::size_t k = 1; k < n; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        if (cp <= 0x9f) return false;   // C1
        i += n - 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::size_t cut = data[0] % size;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string whole = terminal::escape(text);
    if (!safe_for_terminal(whole)) abort();
    terminal::escaper e;
    std::string pieces;
    e.feed(text.data(), std::min(cut, text.size()), pieces);
    e.feed(text.data() + std::min(cut, text.size()), text.size() - std::min(cut, text.size()), pieces);
    e.finish(pieces);
    if (pieces != whole) abort();
    return 0;
}
