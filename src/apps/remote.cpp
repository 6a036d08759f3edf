// The remote control server: a UDP port that takes one command per datagram.
#include "apps/remote.h"
#include <cstdlib>
#include <cstring>
#include "kernel/output.h"
#include "inet/tcp.h"
#include "kernel/services.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

char* remote_password = nullptr;
int remote_socket = -1;

static void default_kick(ip_addr host) {
    tcp_kick_host(host);
    // Forwarding runs for every host; it finds the mail waiting for this one.
    if (services.mail_forward_kick) services.mail_forward_kick();
}
void (*remote_kick_action)(ip_addr host) = default_kick;

bool remote_key_equal(std::string_view secret, std::span<const uint8_t> given) {
    // Every byte of the secret is looked at whatever the datagram holds; the
    // difference is gathered without an early return.
    size_t n = secret.size();
    unsigned diff = unsigned(given.size() != n);
    for (size_t i = 0; i < n; i++) {
        uint8_t g = i < given.size() ? given[i] : 0;
        diff |= unsigned(uint8_t(secret[i]) ^ g);
    }
    return diff == 0 && n > 0;
}

remote_request remote_decode(std::span<const uint8_t> dgram, std::string_view password, ip_addr sender) {
    remote_request r;
    if (dgram.empty()) return r;
    std::span<const uint8_t> rest = dgram.subspan(1);
    switch (dgram[0]) {
    case REMOTE_RESET:
    case REMOTE_EXIT:
        r.command = dgram[0];
        r.key_ok = remote_key_equal(password, rest);
        break;
    case REMOTE_KICK:
        r.command = REMOTE_KICK;
        r.host = rest.size() < 4 ? sender
                                 : ip_addr(rest[0]) << 24 | ip_addr(rest[1]) << 16 | ip_addr(rest[2]) << 8 | rest[3];
        break;
    default:
        break;
    }
    return r;
}

int remote_encode(const char* word, std::string_view key, bool have_addr, ip_addr kick_addr, uint8_t* out,
                  int room) {
    if (!word || room < 1) return 0;
    switch (word[0]) {
    case 'r':
    case 'e': {
        if (int(key.size()) + 1 > room) return 0;
        out[0] = word[0] == 'r' ? REMOTE_RESET : REMOTE_EXIT;
        memcpy(out + 1, key.data(), key.size());
        return int(key.size()) + 1;
    }
    case 'k':
        out[0] = REMOTE_KICK;
        if (!have_addr || room < 5) return 1;
        out[1] = uint8_t(kick_addr >> 24);
        out[2] = uint8_t(kick_addr >> 16);
        out[3] = uint8_t(kick_addr >> 8);
        out[4] = uint8_t(kick_addr);
        return 5;
    default:
        return 0;
    }
}

int remote_start(int argc, char** argv) {
    if (remote_socket >= 0) return 0;
    proc* me = current_proc;
    proc_signal(me, 0);
    if (me) {
        if (char* n = mem_strdup("Remote listener")) {
            mem_free(me->name);
            me->name = n;
        }
    }
    sockaddr_in local{};
    local.family = AF_INET;
    local.port = uint16_t(argc > 1 ? atoi(argv[1]) : REMOTE_PORT);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), SOCKADDR_LEN) < 0) {
        sock_close(s);
        return 1;
    }
    remote_socket = s;
    for (;;) {
        sockaddr_in from{};
        int fromlen = SOCKADDR_LEN;
        pktbuf* bp = nullptr;
        if (sock_recv_pkt(s, &bp, 0, reinterpret_cast<sockaddr*>(&from), &fromlen) < 0) break;
        // A datagram can be as long as UDP allows; only the password's
        // length (plus one, so that a longer one is seen as longer) matters.
        uint8_t buf[260];
        int n = pkt_pull(&bp, buf, sizeof buf);
        bool longer = pkt_length(bp) > 0;
        pkt_free(bp);
        if (n < 0) n = 0;
        std::string_view pw = remote_password ? std::string_view(remote_password) : std::string_view();
        // A datagram longer than the buffer cannot hold a password that
        // fits it: make sure it is refused, not compared on its head.
        remote_request r = remote_decode(std::span<const uint8_t>(buf, size_t(n)), longer ? std::string_view() : pw,
                                         from.addr);
        const char* who = sockaddr_text(reinterpret_cast<sockaddr*>(&from));
        switch (r.command) {
        case REMOTE_RESET:
        case REMOTE_EXIT:
            log_event(s, "Remote %s %s %s", r.command == REMOTE_RESET ? "reset" : "exit", who,
                      r.key_ok ? "" : "PASSWORD FAIL");
            if (r.key_ok) remote_exit_action(r.command == REMOTE_RESET);
            break;
        case REMOTE_KICK: {
            char host[20];
            snprintf(host, sizeof host, "%s", inet_ntoa(r.host));
            log_event(s, "Remote kick by %s for host %s", who, host);
            remote_kick_action(r.host);
            break;
        }
        default:
            break;
        }
    }
    // Closed by "stop remote" (the number is no longer ours) or failed.
    if (remote_socket == s) {
        sock_close(s);
        remote_socket = -1;
    }
    return 0;
}

int remote_stop() {
    int s = remote_socket;
    if (s < 0) return 0;
    remote_socket = -1;
    sock_close(s);
    return 0;
}

} // namespace drx
