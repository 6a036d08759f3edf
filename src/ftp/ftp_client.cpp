// The FTP client session: its login, its command table and the transfers.
#include "ftp/ftp_client.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "console/cmd.h"
#include "access/files.h"
#include "console/session.h"
#include "access/paths.h"
#include "ftp/ftp.h"
#include "ftp/ftp_proto.h"
#include "ftp/ftp_xfer.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "kernel/timer.h"
#include "sockets/file_xfer.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

int16_t ftp_client_lzw = 0;
uint8_t ftp_init_type = 0;
uint16_t ftp_init_bytesize = 8;

namespace {

constexpr uint32_t ACCEPT_MS = 60000;   // a server that never connects back

ftp_client* client_of(void* p) { return static_cast<ftp_client*>(p); }

int ctl_printf(ftp_client* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ctl_printf(ftp_client* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = usvprintf(c->ctl, fmt, ap);
    va_end(ap);
    return r;
}

void flush_out() {
    if (current_proc && current_proc->output >= 0) sock_flush(current_proc->output);
}

// Local names are resolved against the session's own directory.
bool local_host_path(ftp_client* c, const char* name, char* host, size_t len) {
    const char* full = path_in_cwd(c->local_dir->current_dir, name);
    return path_to_host(full, host, len) == 0;
}

FILE* open_local(ftp_client* c, const char* name, const char* mode) {
    char host[1024];
    if (!local_host_path(c, name, host, sizeof host)) {
        errno = EACCES;
        return nullptr;
    }
    return open_file_safe(host, mode);
}

const char* type_word(uint8_t type) { return type == 0 ? "A" : type == 1 ? "I" : "L"; }

// One reply sent earlier, when batching defers it: true when it failed.
bool reply_failed(int code) { return code == -1 || code > 299; }

void alarm_fired(void* arg) { proc_alert(static_cast<proc*>(arg), ALERT_ALARM); }

// Set up the data connection and send `cmdline`; 0 when the server has
// accepted the transfer and connected.
int data_setup(ftp_client* c, const char* cmdline, uint8_t state) {
    c->data = socket(AF_INET, SOCK_STREAM, 0);
    if (c->data < 0) return -1;
    if (listen(c->data, 0) != 0) return -1;
    c->state = state;
    int pending = 0;   // replies not yet read when batching
    if (c->type != c->type_sent) {
        if (c->type == 2) ctl_printf(c, "TYPE L %d\n", c->bytesize);
        else ctl_printf(c, "TYPE %s\n", type_word(c->type));
        c->type_sent = c->type;
        if (c->batch) pending++;
        else if (reply_failed(ftp_getresp(c, 200))) return -1;
    }
    sockaddr_in here{}, dport{};
    int len = SOCKADDR_LEN;
    getsockname(c->ctl, reinterpret_cast<sockaddr*>(&here), &len);
    len = SOCKADDR_LEN;
    getsockname(c->data, reinterpret_cast<sockaddr*>(&dport), &len);
    uint32_t a = here.addr;
    ctl_printf(c, "PORT %u,%u,%u,%u,%u,%u\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
               unsigned(dport.port >> 8), unsigned(dport.port & 255));
    if (c->batch) pending++;
    else if (reply_failed(ftp_getresp(c, 200))) return -1;
    if (c->lzw && c->type == 0) {
        ctl_printf(c, "XLZW %d %d\n", lzw_default_bits, lzw_default_mode);
        for (; pending > 0; pending--)
            if (reply_failed(ftp_getresp(c, 200))) return -1;
        int r = ftp_getresp(c, 200);
        if (r == -1 || r > 299) {
            c->lzw = 0;
        } else {
            int code = 0, bits = 0, mode = 0;
            if (sscanf(c->reply_text, "%d %d %d", &code, &bits, &mode) == 3 && code >= 200 && code <= 299 &&
                (bits != lzw_default_bits || mode != lzw_default_mode)) {
                bits = 9;
                mode = 0;
            } else {
                bits = lzw_default_bits;
                mode = lzw_default_mode;
            }
            lzw_init(c->data, bits, mode);
        }
    }
    ctl_printf(c, "%s", cmdline);
    for (; pending > 0; pending--)
        if (reply_failed(ftp_getresp(c, 200))) {
            ftp_getresp(c, 100);
            return -1;
        }
    int r = ftp_getresp(c, 100);
    if (r == -1 || r >= 400) return -1;
    proc* me = current_proc;
    timer t;
    t.handler = alarm_fired;
    t.arg = me;
    timer_set(&t, ACCEPT_MS);
    timer_start(&t);
    int s = accept(c->data, nullptr, nullptr);
    timer_stop(&t);
    if (s < 0) return -1;
    if (s != c->data) {
        sock_close(c->data);
        c->data = s;
    }
    return 0;
}

void data_close(ftp_client* c) {
    if (c->data >= 0) sock_close(c->data);
    c->data = -1;
}

// Bytes a second.  Worked in 64 bits: a large file sent within a second
// would otherwise overflow or divide by zero whole seconds.
uint32_t rate(uint32_t count, uint32_t elapsed) {
    if (elapsed == 0) return 0;
    uint64_t r = uint64_t(count) * 1000u / elapsed;
    return r > 0xffffffffu ? 0xffffffffu : uint32_t(r);
}

} // namespace

int ftp_getresp(ftp_client* c, int lowest) {
    if (c->ctl < 0) return -1;
    sock_flush(c->ctl);
    char line[256];
    for (;;) {
        int n = sock_gets(c->ctl, line, sizeof line);
        if (n <= 0) return -1;
        if (line[n - 1] == '\n') line[--n] = 0;
        if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
        int cont;
        int code = ftp_reply_code(line, &cont);
        if (code >= 400 || c->verbose >= 2) out_printf("%s\n", line);
        if (code == 215 || code == 299 || code == 399) snprintf(c->reply_text, sizeof c->reply_text, "%s", line);
        if (cont || code < lowest) continue;
        c->last_code = code;
        if (code == 425 && strstr(line, "Bad checksum")) c->resume_differs = 1;
        return code;
    }
}

namespace {

// Receive into an open file, or onto the screen without one.
int32_t receive_into(ftp_client* c, const char* command, const char* remote, FILE* fp) {
    uint8_t old_state = c->state, old_type = c->type;
    uint16_t old_verbose = c->verbose;
    bool resume = strcmp(command, "RSME") == 0;
    if (strcmp(command, "LIST") == 0 || strcmp(command, "NLST") == 0) c->type = 0;
    char cmdline[600];
    if (remote) snprintf(cmdline, sizeof cmdline, "%s %s\n", command, remote);
    else snprintf(cmdline, sizeof cmdline, "%s\n", command);
    if (!fp && c->verbose > 2) c->verbose = 2;
    if (data_setup(c, cmdline, 2) != 0) {
        data_close(c);
        c->state = old_state;
        c->type = old_type;
        c->verbose = old_verbose;
        return -1;
    }
    uint32_t start = ms_clock();
    if (resume) {
        int32_t offset = fp ? file_size(fp) : 0;
        if (offset < 0) offset = 0;
        uint32_t sum = fp ? file_sum(fp, offset) : 0;
        ctl_printf(c, "%ld %lu\n", long(offset), (unsigned long)sum);
        sock_flush(c->ctl);
        if (fp) fseek(fp, offset, SEEK_SET);
    }
    int hash = c->verbose >= 3 ? c->verbose : 0;
    int lzw = 0;
    if (const usock* sp = sock_lookup(c->data)) lzw = sp->lzw_in != nullptr;
    int32_t n = ftp_xfer_recv(fp, c->data, c->type == 0 ? XFER_ASCII : XFER_BINARY, hash, lzw);
    data_close(c);
    if (fp && fflush(fp) != 0) n = -1;
    if (n < 0) {
        out_printf("%s %s: Error/abort during data transfer\n", command, remote ? remote : "");
    } else if (c->verbose >= 1) {
        uint32_t el = ms_clock() - start;
        out_printf("%s %s: %lu bytes in %lu sec (%lu/sec)\n", command, remote ? remote : "", (unsigned long)n,
                   (unsigned long)(el / 1000), (unsigned long)rate(uint32_t(n), el));
    }
    ftp_getresp(c, 200);
    c->state = old_state;
    c->verbose = old_verbose;
    c->type = old_type;
    return n;
}

} // namespace

int32_t ftp_receive(ftp_client* c, const char* command, const char* remote, const char* local) {
    FILE* fp = nullptr;
    if (local) {
        bool resume = strcmp(command, "RSME") == 0;
        const char* mode = c->type == 0 ? (resume ? "at+" : "wt") : (resume ? "ab+" : "wb");
        fp = open_local(c, local, mode);
        if (!fp) {
            out_printf("Can't write %s: %s\n", local, strerror(errno));
            return -1;
        }
    }
    int32_t n = receive_into(c, command, remote, fp);
    if (fp && fclose(fp) != 0) n = -1;
    return n;
}

int32_t ftp_send(ftp_client* c, const char* remote, const char* local, int resume) {
    uint8_t old_state = c->state;
    FILE* fp = open_local(c, local, c->type == 1 ? "rb" : "rt");
    if (!fp) {
        out_printf("Can't read %s: %s\n", local, strerror(errno));
        return -1;
    }
    if (c->type == 0 && file_is_binary(fp)) out_printf("Warning: type is ASCII and %s appears to be binary\n", local);
    char cmdline[600];
    snprintf(cmdline, sizeof cmdline, "%s %s\n", resume ? "RPUT" : "STOR", remote);
    if (data_setup(c, cmdline, 1) != 0) {
        fclose(fp);
        data_close(c);
        c->state = old_state;
        return -1;
    }
    uint32_t start = ms_clock();
    if (resume) {
        char line[40];
        int32_t offset = 0;
        uint32_t rsum = 0;
        int has_sum = 0;
        if (sock_gets(c->ctl, line, sizeof line) <= 0 || ftp_parse_resume(line, &offset, &rsum, &has_sum) != 0) {
            fclose(fp);
            data_close(c);
            c->state = old_state;
            return -1;
        }
        uint32_t lsum = file_sum(fp, offset);
        if (c->verbose >= 3)
            out_printf("Remote checksum: %lu Local checksum: %lu Offset: %ld\n", (unsigned long)rsum,
                       (unsigned long)lsum, long(offset));
        if (lsum != rsum || ftell(fp) != offset) {
            out_printf("Can't send %s: files are different\n", local);
            c->resume_differs = 1;
            shutdown(c->data, 1);
            data_close(c);
            fclose(fp);
            ftp_getresp(c, 200);
            c->state = old_state;
            return -1;
        }
    }
    int hash = c->verbose >= 3 ? c->verbose : 0;
    int lzw = 0;
    if (const usock* sp = sock_lookup(c->data)) lzw = sp->lzw_out != nullptr;
    int32_t n = ftp_xfer_send(fp, c->data, c->type == 0 ? XFER_ASCII : XFER_BINARY, hash, lzw);
    data_close(c);
    fclose(fp);
    ftp_getresp(c, 200);
    if (n < 0) {
        out_printf("STOR %s: Error/abort during data transfer\n", remote);
    } else if (c->verbose >= 1) {
        uint32_t el = ms_clock() - start;
        out_printf("STOR %s: %lu bytes in %lu sec (%lu/sec)\n", remote, (unsigned long)n, (unsigned long)(el / 1000),
                   (unsigned long)rate(uint32_t(n), el));
    }
    c->state = old_state;
    return n;
}

int ftp_type_setting(uint8_t* type, uint16_t* bytesize, const char* prefix, int argc, char** argv) {
    if (argc < 2) {
        if (*type == 0) out_printf("%sAscii\n", prefix);
        else if (*type == 1) out_printf("%sImage\n", prefix);
        else out_printf("%sLogical bytesize %u\n", prefix, unsigned(*bytesize));
        return 0;
    }
    switch (argv[1][0]) {
    case 'A': case 'a': *type = 0; return 0;
    case 'B': case 'b': case 'I': case 'i': *type = 1; return 0;
    case 'L': case 'l':
        *type = 2;
        if (argc > 2) *bytesize = uint16_t(atoi(argv[2]));
        return 0;
    default:
        out_printf("Invalid type %s\n", argv[1]);
        return 1;
    }
}

int ftp_hostfile_lookup(const char* file, const char* host, char* user, size_t ulen, char* pass, size_t plen,
                        int* has_pass) {
    *has_pass = 0;
    FILE* fp = file ? open_file_safe(file, "rt") : nullptr;
    if (!fp) return -1;
    char line[80];
    int found = -1;
    while (fgets(line, sizeof line, fp)) {
        if (!strchr(line, '\n') && !feof(fp)) {
            // Lines are at most 79 characters; the rest of a longer one is
            // not a line of its own.
            int ch;
            while ((ch = getc(fp)) != EOF && ch != '\n') {}
        }
        if (line[0] == '#') continue;
        char* save = nullptr;
        char* h = strtok_r(line, " \t\r\n", &save);
        char* u = h ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        char* p = u ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (!h || !u || strcmp(h, host) != 0) continue;
        snprintf(user, ulen, "%s", u);
        if (strcmp(u, "*") == 0) {
            snprintf(pass, plen, "anonymous");
            *has_pass = 1;
        } else if (p) {
            snprintf(pass, plen, "%s", p);
            *has_pass = 1;
        }
        found = 0;
        break;
    }
    fclose(fp);
    return found;
}

namespace {

// ---- client commands ----

int do_ascii(int, char**, void* p) { client_of(p)->type = 0; return 0; }
int do_binary(int, char**, void* p) { client_of(p)->type = 1; return 0; }
int do_batch(int argc, char** argv, void* p) { set_bool(&client_of(p)->batch, "Command batching", argc, argv); return 0; }

int simple_cmd(ftp_client* c, const char* word, const char* arg) {
    ctl_printf(c, "%s %s\n", word, arg);
    return ftp_getresp(c, 200);
}

int do_cd(int, char** argv, void* p) { return simple_cmd(client_of(p), "CWD", argv[1]); }
int do_mkdir(int, char** argv, void* p) { return simple_cmd(client_of(p), "XMKD", argv[1]); }
int do_rmdir(int, char** argv, void* p) { return simple_cmd(client_of(p), "XRMD", argv[1]); }

int do_dir(int argc, char** argv, void* p) {
    ftp_receive(client_of(p), "LIST", argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
    return 0;
}

int do_ls(int argc, char** argv, void* p) {
    ftp_receive(client_of(p), "NLST", argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
    return 0;
}

int do_get(int argc, char** argv, void* p) {
    ftp_receive(client_of(p), "RETR", argv[1], argc > 2 ? argv[2] : argv[1]);
    return 0;
}

// A resume whose parts differ starts over: gluing the rest onto bytes
// that are not the same file's would make a file that is neither.
int do_resume(int argc, char** argv, void* p) {
    ftp_client* c = client_of(p);
    const char* local = argc > 2 ? argv[2] : argv[1];
    c->resume_differs = 0;
    if (ftp_receive(c, "RSME", argv[1], local) < 0 && c->resume_differs) {
        out_printf("Resume of %s refused: the parts differ; fetching it whole\n", argv[1]);
        ftp_receive(c, "RETR", argv[1], local);
    }
    c->resume_differs = 0;
    return 0;
}

int do_view(int, char** argv, void* p) {
    ftp_receive(client_of(p), "RETR", argv[1], nullptr);
    return 0;
}

int do_put(int argc, char** argv, void* p) {
    ftp_send(client_of(p), argc > 2 ? argv[2] : argv[1], argv[1], 0);
    return 0;
}

int do_rput(int argc, char** argv, void* p) {
    ftp_client* c = client_of(p);
    const char* remote = argc > 2 ? argv[2] : argv[1];
    c->resume_differs = 0;
    if (ftp_send(c, remote, argv[1], 1) < 0 && c->resume_differs) {
        out_printf("Resume of %s refused: the parts differ; sending it whole\n", argv[1]);
        ftp_send(c, remote, argv[1], 0);
    }
    c->resume_differs = 0;
    return 0;
}

int do_hash(int, char**, void* p) {
    ftp_client* c = client_of(p);
    if (c->verbose == 3) {
        c->verbose = 4;
        out_printf("Hash Printing Off\n");
    } else {
        c->verbose = 3;
        out_printf("Hash Printing On\n");
    }
    return 0;
}

int do_verbose(int argc, char** argv, void* p) {
    set_uint(&client_of(p)->verbose, "Verbose", argc, argv);
    return 0;
}

int do_type(int argc, char** argv, void* p) {
    ftp_client* c = client_of(p);
    return ftp_type_setting(&c->type, &c->bytesize, "", argc, argv);
}

int do_lcd(int argc, char** argv, void* p) {
    ftp_client* c = client_of(p);
    if (argc > 1 && !cwd_change(argv[1], c->local_dir)) {
        out_printf("Invalid Drive/Directory - %s\n", argv[1]);
        return 1;
    }
    out_printf("Local Directory - %s\n", c->local_dir->current_dir);
    return 0;
}

int do_ldir(int argc, char** argv, void* p) {
    ftp_client* c = client_of(p);
    char name[PATH_MAX_LEN];
    snprintf(name, sizeof name, "%s", argc > 1 ? argv[1] : "*.*");
    size_t n = strlen(name);
    if (n > 0 && (name[n - 1] == '/' || name[n - 1] == ':') && n + 4 < sizeof name) strcat(name, "*.*");
    char host[1024];
    out_printf("\n");
    if (local_host_path(c, name, host, sizeof host)) {
        if (FILE* f = dir_list_temp(host, 1)) {
            int ch;
            while ((ch = getc(f)) != EOF) out_putc(ch);
            fclose(f);
        }
    }
    out_printf("\n");
    return 0;
}

int do_lmkdir(int, char** argv, void* p) {
    ftp_client* c = client_of(p);
    char name[PATH_MAX_LEN];
    snprintf(name, sizeof name, "%s", argv[1]);
    for (char* q = name; *q; q++)
        if (*q == '\\') *q = '/';
    char host[1024];
    if (!local_host_path(c, name, host, sizeof host)) {
        out_printf("Can't make %s: %s\n", name, strerror(EACCES));
    } else if (mkdir(host, 0777) != 0) {
        out_printf("Can't make %s: %s\n", name, strerror(errno));
    } else {
        out_printf("Directory %s Created\n", name);
    }
    return 0;
}

int do_reclzw(int argc, char** argv, void* p) {
    int r = set_bool(&ftp_client_lzw, "FTP client lzw", argc, argv);
    if (r == 0) client_of(p)->lzw = ftp_client_lzw;
    return 0;
}

int do_sendlzw(int argc, char** argv, void*) {
    set_bool(&ftp_server_lzw, "FTP server lzw", argc, argv);
    return 0;
}

int do_quit(int, char**, void* p) {
    ftp_client* c = client_of(p);
    ctl_printf(c, "QUIT\n");
    ftp_getresp(c, 200);
    ftp_getresp(c, 200);
    return -1;
}

// The local part of a remote name in a list file: after the last of
// these characters.
const char* after_specials(const char* name) {
    const char* r = name;
    for (const char* q = name; *q; q++)
        if (strchr("\\/[]<>,?#~()&%", *q)) r = q + 1;
    return r;
}

// At most one "." in a local name.
void one_dot(char* name) {
    char* d = strchr(name, '.');
    if (d && (d = strchr(d + 1, '.'))) *d = 0;
}

int do_mget(int argc, char** argv, void* p) {
    ftp_client* c = client_of(p);
    c->state = 2;
    for (int i = 1; i < argc; i++) {
        FILE* list = tmpfile();
        if (!list) {
            out_printf("Can't open tempfile: %s\n", strerror(errno));
            break;
        }
        bool from_listfile = argv[i][0] == '@';
        if (from_listfile) {
            FILE* lf = open_local(c, argv[i] + 1, "rt");
            if (!lf) {
                out_printf("Can't open listfile: %s\n", argv[i] + 1);
                fclose(list);
                continue;
            }
            int ch;
            while ((ch = getc(lf)) != EOF) putc(ch, list);
            fclose(lf);
        } else {
            int32_t r = receive_into(c, "NLST", argv[i], list);
            if (c->aborted) {
                fclose(list);
                break;
            }
            if (r < 0) {
                out_printf("Can't NLST %s\n", argv[i]);
                fclose(list);
                continue;
            }
        }
        rewind(list);
        char line[256];
        while (fgets(line, sizeof line, list)) {
            line[strcspn(line, "\r\n")] = 0;
            if (!line[0]) continue;
            char local[256];
            snprintf(local, sizeof local, "%s", from_listfile ? after_specials(line) : line);
            one_dot(local);
            ftp_receive(c, "RETR", line, local);
            if (c->aborted) {
                c->aborted = 0;
                fclose(list);
                c->state = 0;
                return 1;
            }
        }
        fclose(list);
    }
    c->state = 0;
    c->aborted = 0;
    return 0;
}

int do_mput(int argc, char** argv, void* p) {
    ftp_client* c = client_of(p);
    FILE* list = tmpfile();
    if (!list) {
        out_printf("Can't list local files\n");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        char host[1024];
        if (!local_host_path(c, argv[i], host, sizeof host)) continue;
        if (FILE* f = dir_list_temp(host, 0)) {
            int ch;
            while ((ch = getc(f)) != EOF) putc(ch, list);
            fclose(f);
        }
    }
    rewind(list);
    c->state = 1;
    char line[256];
    while (!c->aborted && fgets(line, sizeof line, list)) {
        line[strcspn(line, "\r\n")] = 0;
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] == '/') continue;   // directories are not sent
        ftp_send(c, line, line, 0);
    }
    fclose(list);
    c->state = 0;
    c->aborted = 0;
    return 0;
}

int do_help(int, char**, void*);

constexpr cmd_entry client_cmds[] = {
    {"ascii", do_ascii, 0, 0, nullptr},
    {"batch", do_batch, 0, 0, nullptr},
    {"binary", do_binary, 0, 0, nullptr},
    {"cd", do_cd, 0, 2, "cd <directory>"},
    {"dir", do_dir, 0, 0, nullptr},
    {"list", do_dir, 0, 0, nullptr},
    {"get", do_get, 0, 2, "get <remotefile> <localfile>"},
    {"hash", do_hash, 0, 0, nullptr},
    {"help", do_help, 0, 0, nullptr},
    {"ls", do_ls, 0, 0, nullptr},
    {"lcd", do_lcd, 0, 0, nullptr},
    {"ldir", do_ldir, 0, 0, nullptr},
    {"lmkdir", do_lmkdir, 0, 2, "lmkdir <local Directory>"},
    {"reclzw", do_reclzw, 0, 0, nullptr},
    {"sendlzw", do_sendlzw, 0, 0, nullptr},
    {"mget", do_mget, 0, 2, "mget <file> [<file> ...]"},
    {"mkdir", do_mkdir, 0, 2, "mkdir <directory>"},
    {"mput", do_mput, 0, 2, "mput <file> [<file> ...]"},
    {"nlst", do_ls, 0, 0, nullptr},
    {"put", do_put, 0, 2, "put <localfile> <remotefile>"},
    {"quit", do_quit, 0, 0, nullptr},
    {"resume", do_resume, 0, 2, "resume <remotefile> <localfile>"},
    {"rmdir", do_rmdir, 0, 2, "rmdir <directory>"},
    {"rput", do_rput, 0, 2, "rput <localfile> <remotefile>"},
    {"type", do_type, 0, 0, nullptr},
    {"verbose", do_verbose, 0, 0, nullptr},
    {"view", do_view, 0, 2, "view <remotefile>"},
    {nullptr, nullptr, 0, 0, nullptr},
};

int do_help(int, char**, void*) {
    out_printf("\nFTP commands:\n");
    char line[80];
    int col = 0;
    memset(line, ' ', 75);
    for (const cmd_entry* r = client_cmds; r->name; r++) {
        size_t n = strlen(r->name);
        memcpy(line + col * 10, r->name, n > 10 ? 10 : n);
        if (++col == 7) {
            line[75] = '\n';
            line[76] = 0;
            out_puts(line);
            memset(line, ' ', 75);
            col = 0;
        }
    }
    if (col) {
        line[75] = '\n';
        line[76] = 0;
        out_puts(line);
    }
    out_printf("\n");
    return 0;
}

bool input_waiting() {
    int in = current_proc ? current_proc->input : -1;
    const usock* sp = sock_lookup(in);
    return (sp && sp->ibuf && pkt_length(sp->ibuf) > 0) || sock_queued(in, 0) > 0;
}

void prompt(const char* text) {
    if (!input_waiting()) out_printf("%s", text);
    flush_out();
    session_flush();
}

int read_line(char* buf, int size) {
    int n = sock_gets(current_proc->input, buf, size);
    if (n < 0) return -1;
    return n;
}

void set_echo(session* sp, int on) { sp->echo = int16_t(on); }

} // namespace

int ftp_client_cmd(int argc, char** argv, void*) {
    if (command_session == nullptr || current_proc == nullptr || current_proc->input < 0 ||
        current_proc->input != session_process_input(command_session))
        return 0;
    session* sp = session_create(argv[1], SESS_FTP, 0);
    if (sp == nullptr) {
        out_printf("Too many sessions\n");
        return 1;
    }
    ftp_client* c = mem_new<ftp_client>();
    file_cwd* ld = mem_new<file_cwd>();
    if (!c || !ld) {
        mem_delete(c);
        mem_delete(ld);
        out_printf("Too many sessions\n");
        wait_key(nullptr, 0);
        session_free(sp);
        return 1;
    }
    c->sess = sp;
    c->lzw = ftp_client_lzw;
    c->type = ftp_init_type;
    c->bytesize = ftp_init_bytesize;
    c->local_dir = ld;
    sp->client_data = c;

    out_printf("Resolving %s... ", argv[1]);
    flush_out();
    ip_addr addr = resolve(argv[1]);
    if (addr == 0) {
        out_printf("Unknown host %s\n", argv[1]);
        wait_key(nullptr, 0);
        sp->client_data = nullptr;
        mem_delete(c);
        mem_delete(ld);
        session_free(sp);
        return 1;
    }
    c->ctl = socket(AF_INET, SOCK_STREAM, 0);
    if (c->ctl < 0) {
        out_printf("Can't create socket\n");
        wait_key(nullptr, 0);
        sp->client_data = nullptr;
        mem_delete(c);
        mem_delete(ld);
        session_free(sp);
        return 1;
    }
    sp->net_socket = c->ctl;
    sock_set_mode(c->ctl, 1);
    sock_set_flush(c->ctl, -1);
    sockaddr_in server{};
    server.family = AF_INET;
    server.addr = addr;
    server.port = 21;
    out_printf("Trying %s...\n", sock_peer_text(reinterpret_cast<sockaddr*>(&server)));
    if (console_cwd.current_dir) {
        cwd_init(ld);
        cwd_change(console_cwd.current_dir, ld);
    } else {
        cwd_init(ld);
    }
    out_printf("Local Directory - %s\n", ld->current_dir);

    FILE* cmdfile = nullptr;
    int h = -1;
    if (connect(c->ctl, reinterpret_cast<sockaddr*>(&server), SOCKADDR_LEN) == 0) {
        out_printf("FTP session %u connected to %s\n", unsigned(sp->number), argv[1]);
        h = ftp_getresp(c, 200);
        if (h >= 400) h = -1;
    }
    if (h != -1 && argc > 2) {
        cmdfile = open_local(c, argv[2], "rt");
        if (!cmdfile) h = -1;
    }

    char line[256];
    while (h != -1) {
        switch (h) {
        case 220: {
            char user[80], pass[80];
            int has_pass = 0;
            if (ftp_hostfile_lookup(paths.Hostfile, argv[1], user, sizeof user, pass, sizeof pass, &has_pass) == 0) {
                if (has_pass) c->password = mem_strdup(pass);
                ctl_printf(c, "USER %s\n", user);
            } else {
                const char* env = getenv("USER");
                if (env) {
                    char q[100];
                    snprintf(q, sizeof q, "Enter user name (%s): ", env);
                    prompt(q);
                } else {
                    prompt("Enter user name: ");
                }
                int n = read_line(line, sizeof line);
                if (n < 0) {
                    h = -1;
                    continue;
                }
                if (n > 0 && line[0] != '\n') {
                    if (line[n - 1] != '\n') strcat(line, "\n");
                    ctl_printf(c, "USER %s", line);
                } else if (env) {
                    ctl_printf(c, "USER %s\n", env);
                } else {
                    out_printf("No username sent\n");
                    h = 200;
                    continue;
                }
            }
            h = ftp_getresp(c, 200);
            continue;
        }
        case 331:
            if (c->password) {
                ctl_printf(c, "PASS %s\n", c->password);
                // The password leaves memory as soon as it has been used.
                memset(c->password, 0, strlen(c->password));
                mem_free(c->password);
                c->password = nullptr;
            } else {
                set_echo(sp, 0);
                prompt("Password: ");
                int n = read_line(line, sizeof line);
                set_echo(sp, 1);
                out_printf("\n");
                if (n < 0) {
                    h = -1;
                    continue;
                }
                if (n == 0 || line[0] == '\n') {
                    out_printf("Password must be provided.\nLogin failed.\n");
                    h = 200;
                    continue;
                }
                if (line[n - 1] != '\n') strcat(line, "\n");
                ctl_printf(c, "PASS %s", line);
                memset(line, 0, sizeof line);
            }
            h = ftp_getresp(c, 200);
            continue;
        case 399:
            // No challenge-response scheme is agreed with any server: a
            // challenge is answered only with a kept password, cut to 16.
            if (c->password) {
                ctl_printf(c, "PASS %.16s\n", c->password);
                mem_free(c->password);
                c->password = nullptr;
                h = ftp_getresp(c, 200);
            } else {
                prompt("Key ? --> ");
                int n = read_line(line, sizeof line);
                if (n <= 0 || line[0] == '\n') {
                    out_printf("Password must be provided.\nLogin failed.\n");
                    h = 200;
                    continue;
                }
                line[strcspn(line, "\r\n")] = 0;
                ctl_printf(c, "PASS %.16s\n", line);
                h = ftp_getresp(c, 200);
            }
            continue;
        case 230:
            out_printf("ftp> syst\n");
            ctl_printf(c, "SYST\n");
            h = ftp_getresp(c, 200);
            continue;
        case 215: {
            const char* t = strchr(c->reply_text, ' ');
            if (t && strncasecmp(t + 1, "MSDOS", 5) == 0) {
                c->type = 1;
                out_printf("Defaulting to binary mode transfers\n");
            }
            h = 200;
            continue;
        }
        default:
            break;
        }
        if (sock_state_text(c->ctl) == nullptr) break;
        int n;
        if (cmdfile) {
            if (!fgets(line, sizeof line, cmdfile)) break;
            n = int(strlen(line));
        } else {
            prompt("ftp> ");
            n = read_line(line, sizeof line);
            if (n < 0) break;
        }
        char copy[258];
        snprintf(copy, sizeof copy, "%s", line);
        size_t cl = strlen(copy);
        if (cl == 0 || copy[cl - 1] != '\n') strcat(copy, "\n");
        int r = cmd_parse(client_cmds, line, c);
        if (r == -1) {
            uint16_t v = c->verbose;
            ctl_printf(c, "%s", copy);
            c->verbose = 2;
            h = ftp_getresp(c, 200);
            c->verbose = v;
        } else {
            h = r;
        }
    }

    const char* reason = sock_error_text(c->ctl);
    out_printf("FTP session %u closed: %s\n", unsigned(sp->number), reason ? reason : "EOF");
    data_close(c);
    sock_close(c->ctl);
    sp->net_socket = -1;
    if (cmdfile) fclose(cmdfile);
    else wait_key(nullptr, 1);
    if (c->password) mem_free(c->password);
    sp->client_data = nullptr;
    cwd_free(ld);
    mem_delete(ld);
    mem_delete(c);
    session_free(sp);
    return 0;
}

int ftp_session_data_socket(const session* sp) {
    if (sp == nullptr || sp->type != SESS_FTP || sp->client_data == nullptr) return -1;
    return static_cast<const ftp_client*>(sp->client_data)->data;
}

int ftp_abort_cmd(int argc, char** argv, void* p) {
    session* sp = argc > 1 ? session_find(argv[1]) : static_cast<session*>(p);
    if (argc < 2 && sp == nullptr) return -1;
    if (sp == nullptr || sp->type != SESS_FTP || sp->client_data == nullptr) {
        out_printf("Not an active FTP session\n");
        return 1;
    }
    ftp_client* c = static_cast<ftp_client*>(sp->client_data);
    if (c->state == 0) {
        out_printf("No active transfer\n");
        return 1;
    }
    if (c->data >= 0) shutdown(c->data, c->state == 1 ? 1 : 2);
    c->aborted = 1;
    return 0;
}

} // namespace drx
