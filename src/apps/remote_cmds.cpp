// "remote" (the client of a node's remote control server) and "start" /
// "stop" "remote".
#include <cstdlib>
#include <cstring>
#include "apps/remote.h"
#include "console/cmd.h"
#include "console/startup.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "sockets/socket.h"

namespace drx {

void (*remote_exit_action)(int reboot) = system_exit;

int cmd_remote(int argc, char** argv, void*) {
    uint16_t port = REMOTE_PORT;
    const char* key = "";
    bool have_addr = false;
    ip_addr kick_addr = 0;
    opt_index = 1;
    int c;
    while ((c = opt_parse(argc, argv, "a:p:k:s:")) != -1) {
        switch (c) {
        case 'a':
            kick_addr = resolve(opt_arg);
            if (kick_addr == 0) {
                out_printf("Unknown host %s\n", opt_arg);
                return -1;
            }
            have_addr = true;
            break;
        case 'p':
            port = uint16_t(atoi(opt_arg));
            break;
        case 'k':
            key = opt_arg;
            break;
        case 's':
            // Setting the local server's password sends nothing.
            mem_free(remote_password);
            remote_password = mem_strdup(opt_arg);
            return 0;
        default:
            break;
        }
    }
    if (argc - opt_index < 2) {
        out_printf("Insufficient args\n");
        return -1;
    }
    const char* host = argv[opt_index];
    const char* word = argv[opt_index + 1];
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        out_printf("socket failed\n");
        return 1;
    }
    uint8_t dgram[1 + 256];
    int len = remote_encode(word, key, have_addr, kick_addr, dgram, int(sizeof dgram));
    if (len == 0) {
        out_printf("Unknown command %s\n", word);
        sock_close(s);
        return 0;
    }
    sockaddr_in to{};
    to.family = AF_INET;
    to.port = port;
    to.addr = resolve(host);
    if (to.addr == 0) {
        out_printf("Unknown host %s\n", host);
    } else if (sendto(s, dgram, len, 0, reinterpret_cast<sockaddr*>(&to), SOCKADDR_LEN) < 0) {
        out_printf("sendto failed: %s\n", sock_error_text(s));
    }
    sock_close(s);
    return 0;
}

int start_remote(int argc, char** argv, void*) { return remote_start(argc, argv); }
int stop_remote(int, char**, void*) { return remote_stop(); }

} // namespace drx
