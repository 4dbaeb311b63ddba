// Local wildcard expansion.
#pragma once

#include <string>
#include <vector>

// Expands the words of `pattern`; on failure returns false and sets `error` to the text.
bool expand_wildcards(const std::string& pattern, std::vector<std::string>& names, std::string& error);
