// The progress line's inputs: the size a 150 reply announces, and any counts and rates.
//
// Input: eight bytes of the bytes moved so far, eight of a size, eight of a rate (a double of
// any bit pattern: NaN, infinities, negatives, subnormals), then the text of a preliminary
// reply. The line is drawn for the size the text announces and for the raw size; each must be
// a short line of figures and units, never a negative or non-numeric one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/stats.h"

namespace {

// Short, and only what the line's format writes: figures, units and separators (no sign,
// no "nan" or "inf").
void check_line(const std::string& line)
{
    if (line.size() > 96 || line.find_first_not_of("0123456789 .:()%/BKMGTiofslet") != std::string::npos)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::int64_t bytes = 0, total = 0;
    double rate = 0;
    if (size < sizeof bytes + sizeof total + sizeof rate) return 0;
    std::memcpy(&bytes, data, sizeof bytes);
    std::memcpy(&total, data + 8, sizeof total);
    std::memcpy(&rate, data + 16, sizeof rate);
    const std::string text(reinterpret_cast<const char*>(data) + 24, size - 24);

    const std::int64_t announced = size_in_reply(text);
    const std::string line = progress_text(bytes, announced, rate);
    if (announced < -1 || announced > largest_plausible_size) abort();
    check_line(line);
    check_line(progress_text(bytes, total, rate));
    return 0;
}
