// Local name helpers shared by the file commands.
#pragma once

#include <string>

// Expands wildcards in one local name when globbing is on: the name becomes the first name
// of the expansion (the others are dropped); a pattern that matches nothing leaves it as it
// is. Returns false after printing "name: error" when the expansion failed. `replaced`, when
// given, tells whether the name was replaced (even by the same text).
bool expand_local_name(std::string& name, bool* replaced = nullptr);

// Asks "%s %s? " with the command and file when prompting on a console; true means go on.
bool ask_confirmation(const char* command, const char* file);

// The name mappings applied to derived names, in the order case, ntrans, nmap.
std::string map_case_name(const std::string& name);
std::string translate_name(const std::string& name);
std::string map_local_name(const std::string& name);
