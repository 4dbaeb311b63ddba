// Data connection set-up.
#pragma once

// Prepares the data connection (PASV or PORT) for the next transfer. Returns 0 on success,
// nonzero after reporting the failure.
int open_data_connection();

// Completes the data connection after the transfer command was accepted. Returns the data
// socket, or -1 after reporting.
int accept_data_connection();
