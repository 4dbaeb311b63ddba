// Local name helpers shared by the file commands.
#pragma once

#include <string>

// Expands wildcards in one local name when globbing is on: the name becomes the first name
// of the expansion (the others are dropped); a pattern that matches nothing leaves it as it
// is. Returns false after printing "name: error" when the expansion failed. `replaced`, when
// given, tells whether the name was replaced (even by the same text).
bool expand_local_name(std::string& name, bool* replaced = nullptr);

// Asks "%s %s? " with the question and the file when prompting is on and reads the answer
// from standard input; true means go on (always, when prompting is off).
bool ask_confirmation(const char* question, const char* file);

// The name mappings applied to derived names, in the order case, ntrans, nmap, with the live
// connection's settings. `replaced` (optional) tells whether the mapping replaced the name,
// which makes the transfer show both names; translate_name always counts as replacing.
std::string map_case_name(const std::string& name, bool* replaced = nullptr);
std::string translate_name(const std::string& name);
std::string map_local_name(const std::string& name, bool* replaced = nullptr);
