// FTP: the server ("FTP Server", one process per control connection) and
// the console's client sessions, with the resume commands RSME and RPUT
// and LZW-compressed data connections.
#pragma once
#include <cstdint>

namespace drx {

// Settings shared by the server and the client.
extern int16_t ftp_server_lzw;     // "ftpslzw": the server accepts XLZW
extern int16_t ftp_client_lzw;     // "ftpclzw": the client asks for LZW
extern int32_t ftp_tdisc;          // "ftptdisc": control inactivity limit, seconds (0 none)
extern uint8_t ftp_init_type;      // "ftype": 0 ASCII, 1 image, 2 logical byte
extern uint16_t ftp_init_bytesize;

// Fill FTP's fields of the service hooks; called once at start-up.
void ftp_init();

// The node's host name for the greeting ("drx" until one is set).
const char* ftp_hostname();

int ftp_start(uint16_t port);
int ftp_stop(uint16_t port);
void ftp_session_run(int s, void*, void*);   // process body of one control connection
int ftp_sessions_open();                     // control connections being served

struct session;
// The data connection of an FTP client session, -1 when none (or when the
// session is no FTP session): "session", "reset" and "kick" reach it too.
int ftp_session_data_socket(const session* sp);

// Console commands ("start ftp", "stop ftp", "ftp", "abort", "ftype",
// "ftpclzw", "ftpslzw", "ftptdisc").
int ftp_start_cmd(int argc, char** argv, void* p);
int ftp_stop_cmd(int argc, char** argv, void* p);
int ftp_client_cmd(int argc, char** argv, void* p);
int ftp_abort_cmd(int argc, char** argv, void* p);
int ftp_ftype_cmd(int argc, char** argv, void* p);
int ftp_clzw_cmd(int argc, char** argv, void* p);
int ftp_slzw_cmd(int argc, char** argv, void* p);
int ftp_tdisc_cmd(int argc, char** argv, void* p);

} // namespace drx
