#include "state/state.h"

client_state client;

void assign_limited(std::string& field, const std::string& text, std::size_t limit)
{
    field.assign(text, 0, std::min(text.size(), limit));
}
