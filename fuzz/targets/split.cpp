// The command-line splitter: words, quotes, the raw arguments and the word limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter/reader.h"
#include "state/state.h"

// Splits the input bytes as one command line and aborts when the resulting words or raw_arguments
// break an invariant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    command_line& line = current_line();
    line.line_buffer.assign(reinterpret_cast<const char*>(data), size);
    split_line();
    if (line.word_count < 0 || line.word_count > static_cast<int>(max_words)) abort();
    // Needs the range check first, since word_count is the index; even max_words words leave a
    // slot for the null.
    if (line.word_list[static_cast<std::size_t>(line.word_count)] != nullptr) abort();
    for (int i = 0; i < line.word_count; i++)
        if (line.word_list[static_cast<std::size_t>(i)] == nullptr) abort();
    if (line.raw_arguments != nullptr) {
        const char* begin = line.line_buffer.c_str();
        // Offset size() is allowed: in a 5-byte line, offset 5 is the terminating null.
        if (line.raw_arguments < begin || line.raw_arguments > begin + line.line_buffer.size())
            abort();
    }
    return 0;
}
