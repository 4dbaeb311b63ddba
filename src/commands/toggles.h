// Settings toggles and status.
#pragma once

// "on" for any nonzero value, "off" for zero.
const char* on_off_text(int value);

// The block of status lines that describes the live connection.
void print_connection_status();
