// "xfer": a test-only command that moves one file between two drx nodes
// over a TCP or AX.25 stream socket with the file transfer operations, so
// integration tests can check a whole transfer end to end before the real
// file movers (FTP, the mailbox) exist.  It does nothing unless the
// environment variable DRX_TEST_FILES names a directory; every file it
// reads or writes is a plain name inside that directory.
//
// It is reached as "socket xfer ..." and runs as a process of its own, so
// the console stays free while a transfer waits.
//
//   xfer send tcp <address> <port> <file> [ascii]
//   xfer send ax25 <interface> <callsign> <file> [ascii]
//   xfer recv tcp <port>          accept one connection, store its file
//   xfer recv ax25                the same on the AX.25 listening socket
//
// On the wire: one line "put <name> <a|b>", then the file until the
// sender closes.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testsvc/testsvc.h"
#include "ax25/ax25_addr.h"
#include "inet/ip_addr.h"
#include "kernel/mem.h"
#include "kernel/proc.h"
#include "sockets/file_xfer.h"
#include "sockets/sock_internal.h"
#include "sockets/socket.h"

namespace drx {

namespace {

// Letters, digits, dot, dash and underscore, not starting with a dot: the
// peer chooses the name and must not reach outside the directory.
bool plain_name(const char* n) {
    if (n == nullptr || *n == '\0' || *n == '.' || std::strlen(n) > 64) return false;
    for (const char* p = n; *p; p++)
        if (!(std::isalnum(uint8_t(*p)) || *p == '.' || *p == '-' || *p == '_')) return false;
    return true;
}

FILE* open_in_dir(const char* name, const char* mode) {
    const char* dir = getenv("DRX_TEST_FILES");
    if (dir == nullptr || !plain_name(name)) return nullptr;
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return fopen(path, mode);
}

int send_file(int argc, char** argv) {
    if (argc < 6) {
        out_printf("usage: xfer send <tcp|ax25> <address|interface> <port|callsign> <file> [ascii]\n");
        return 1;
    }
    bool ascii = argc > 6 && std::strcmp(argv[6], "ascii") == 0;
    FILE* fp = open_in_dir(argv[5], ascii ? "r" : "rb");
    if (fp == nullptr) {
        out_printf("xfer: can't read %s\n", argv[5]);
        return 1;
    }
    int s;
    sockaddr peer{};
    if (std::strcmp(argv[2], "tcp") == 0) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        auto* in = reinterpret_cast<sockaddr_in*>(&peer);
        in->family = AF_INET;
        in->addr = inet_aton(argv[3]);
        in->port = uint16_t(atoi(argv[4]));
    } else {
        s = socket(AF_AX25, SOCK_STREAM, 0);
        auto* ax = reinterpret_cast<sockaddr_ax*>(&peer);
        ax->family = AF_AX25;
        std::memcpy(ax->iface, argv[3], std::strlen(argv[3]) < sizeof ax->iface ? std::strlen(argv[3]) : sizeof ax->iface);
        if (ax25_parse_call(ax->call, argv[4]) < 0) {
            out_printf("xfer: bad callsign %s\n", argv[4]);
            fclose(fp);
            sock_close(s);
            return 1;
        }
    }
    if (s < 0 || connect(s, &peer, SOCKADDR_LEN) < 0) {
        out_printf("xfer: connect failed, errno %d\n", sock_errno);
        fclose(fp);
        if (s >= 0) sock_close(s);
        return 1;
    }
    sock_set_mode(s, 1);
    sock_printf(s, "put %s %c\n", argv[5], ascii ? 'a' : 'b');
    int32_t n = sock_send_file(fp, s, ascii ? XFER_ASCII : XFER_BINARY, HASH_NONE, nullptr);
    fclose(fp);
    sock_close(s);   // what is still queued goes out before the disconnect
    if (n < 0)
        out_printf("xfer: send failed, errno %d\n", sock_errno);
    else
        out_printf("xfer: sent %ld bytes\n", long(n));
    return n < 0;
}

int recv_file(int argc, char** argv) {
    int l;
    bool ax25 = std::strcmp(argv[2], "ax25") == 0;
    if (ax25) {
        if (ax25_listen_socket >= 0) {
            out_printf("xfer: the AX25 listener is running\n");
            return 1;
        }
        l = socket(AF_AX25, SOCK_STREAM, 0);
        ax25_listen_socket = l;
    } else {
        if (argc < 4) {
            out_printf("usage: xfer recv tcp <port>\n");
            return 1;
        }
        l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in here{};
        here.family = AF_INET;
        here.port = uint16_t(atoi(argv[3]));
        bind(l, reinterpret_cast<sockaddr*>(&here), SOCKADDR_LEN);
    }
    int s = -1;
    if (l >= 0 && listen(l, 1) == 0) {
        out_printf("xfer: waiting\n");
        s = accept(l, nullptr, nullptr);
    }
    int err = sock_errno;
    if (ax25 && ax25_listen_socket == l) ax25_listen_socket = -1;
    if (l >= 0) sock_close(l);
    if (s < 0) {
        out_printf("xfer: accept failed, errno %d\n", err);
        return 1;
    }
    char line[128], name[80], mode = 0;
    sock_set_mode(s, 1);
    FILE* fp = nullptr;
    if (sock_gets(s, line, sizeof line) > 0 && sscanf(line, "put %79s %c", name, &mode) == 2 &&
        (mode == 'a' || mode == 'b'))
        fp = open_in_dir(name, mode == 'a' ? "w" : "wb");
    if (fp == nullptr) {
        out_printf("xfer: bad request\n");
        sock_close(s);
        return 1;
    }
    int32_t n = sock_recv_file(fp, s, mode == 'a' ? XFER_ASCII : XFER_BINARY, HASH_NONE);
    fclose(fp);
    const char* why = sock_error_text(s);
    sock_close(s);
    if (n < 0)
        out_printf("xfer: receive failed (%s)\n", why ? why : "?");
    else
        out_printf("xfer: received %ld bytes into %s\n", long(n), name);
    return n < 0;
}

void xfer_proc(int argc, void* args, void*) {
    char** argv = static_cast<char**>(args);
    if (std::strcmp(argv[1], "send") == 0) send_file(argc, argv);
    else if (std::strcmp(argv[1], "recv") == 0) recv_file(argc, argv);
    else out_printf("usage: xfer <send|recv> <tcp|ax25> ...\n");
}

} // namespace

int cmd_xfer(int argc, char** argv, void*) {
    if (getenv("DRX_TEST_FILES") == nullptr) {
        out_printf("xfer: test transfers are not enabled\n");
        return 1;
    }
    if (argc < 3) {
        out_printf("usage: xfer <send|recv> <tcp|ax25> ...\n");
        return 1;
    }
    char** v = static_cast<char**>(mem_calloc(size_t(argc) + 1, sizeof(char*)));
    if (v == nullptr) return 1;
    for (int i = 0; i < argc; i++) v[i] = mem_strdup(argv[i]);
    if (proc_create("xfer", 2048, xfer_proc, argc, v, nullptr, 1) == nullptr) {
        for (int i = 0; i < argc; i++) mem_free(v[i]);
        mem_free(v);
        out_printf("xfer: can't start process\n");
        return 1;
    }
    return 0;
}

} // namespace drx
