// Bringing the server's transfer type in line with the user's choice.
#pragma once

// Sends TYPE for `code` (0 counts as image); `show` keeps the exchange visible.
void set_server_type(int code, bool show);
