// Local name helpers shared by the file commands.
#pragma once

#include <string>

// Expands wildcards in one local name when globbing is on. Returns false after a message when
// the expansion failed or gave more than one name.
bool expand_local_name(std::string& name);

// Asks "%s %s? " with the command and file when prompting on a console; true means go on.
bool ask_confirmation(const char* command, const char* file);

// The name mappings applied to derived names, in the order case, ntrans, nmap.
std::string map_case_name(const std::string& name);
std::string translate_name(const std::string& name);
std::string map_local_name(const std::string& name);
