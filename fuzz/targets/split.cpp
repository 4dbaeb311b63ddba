// The command-line splitter: words, quotes, the raw arguments and the word limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter/reader.h"
#include "state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    client.line_buffer.assign(reinterpret_cast<const char*>(data), size);
    split_line();
    if (client.word_count < 0 || client.word_count > static_cast<int>(max_words)) abort();
    // The list ends in a null after the last word, as argv does, so a line with max_words words
    // still needs one more slot.
    if (client.word_list[static_cast<std::size_t>(client.word_count)] != nullptr) abort();
    for (int i = 0; i < client.word_count; i++)
        if (client.word_list[static_cast<std::size_t>(i)] == nullptr) abort();
    if (client.raw_arguments != nullptr) {
        // raw_arguments must point into line_buffer. Its end is allowed too: for a 5-byte line,
        // offsets 0 to 5 pass.
        const char* begin = client.line_buffer.c_str();
        if (client.raw_arguments < begin || client.raw_arguments > begin + client.line_buffer.size())
            abort();
    }
    return 0;
}
