// Moving files and listings over the data connection.
#pragma once

// Sends `local` as `remote` with the verb ("STOR", "APPE", "STOU"); mode unused for sends.
void send_file(const char* verb, const char* local, const char* remote, bool names_changed);

// Receives `remote` into `local` with the verb ("RETR", "LIST", "NLST"); `mode` "w" or "a"
// ("r+" for a restart), as fopen.
void receive_file(const char* verb, const char* local, const char* remote, const char* mode,
                  bool names_changed);

// The server-to-server transfer through the two connections.
void third_party_transfer(const char* verb, const char* local, const char* remote);
