// The FTP client of the console: one "FTP" session per connection.
#pragma once
#include <cstdint>
#include <cstdio>

namespace drx {

struct session;
struct file_cwd;

struct ftp_client {
    int ctl = -1;
    int data = -1;
    uint8_t state = 0;            // 0 command, 1 sending, 2 receiving
    uint16_t verbose = 4;
    int16_t batch = 0;
    int16_t aborted = 0;
    int16_t lzw = 0;
    uint8_t type = 0;
    uint8_t type_sent = 0;
    uint16_t bytesize = 8;
    char reply_text[256] = {};
    int last_code = 0;            // code of the last reply read
    int16_t resume_differs = 0;   // the last resume found the parts different
    session* sess = nullptr;
    char* password = nullptr;
    file_cwd* local_dir = nullptr;
};

// Show or set a type and byte size as "type"/"ascii"/"binary" do; the
// prefix goes before the shown type ("" for the session's own type).
int ftp_type_setting(uint8_t* type, uint16_t* bytesize, const char* prefix, int argc, char** argv);

int ftp_getresp(ftp_client* c, int lowest);
int32_t ftp_receive(ftp_client* c, const char* command, const char* remote, const char* local);
int32_t ftp_send(ftp_client* c, const char* remote, const char* local, int resume);

// The host login file: the user (and password, when the line gives one)
// for `host`; 0 when found.
int ftp_hostfile_lookup(const char* file, const char* host, char* user, size_t ulen, char* pass, size_t plen,
                        int* has_pass);

} // namespace drx
