// "axip": the table of an AX.25-over-UDP or -over-IP interface, which says
// to which host each station's frames go, and its counters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ax25/axip.h"
#include "drivers/iface.h"
#include "inet/ip_addr.h"
#include "kernel/hooks.h"
#include "kernel/timer.h"
#include "sockets/socket.h"

namespace drx {

namespace {

constexpr const char* USAGE =
    "Usage: axip <iface> [add <call|*> <host> [port] [dynamic] [keepalive <seconds>]\n"
    "                    | drop <call|*> | strangers [accept|refuse]]\n";

int show(const axip_slot* s) {
    if (s->raw_ip)
        out_printf("%s: AX.25 over IP (protocol %d), strangers %s\n", s->ifp->name, AXIP_PROTOCOL,
                   s->refuse_strangers ? "refused" : "accepted");
    else
        out_printf("%s: AX.25 over UDP port %u, strangers %s\n", s->ifp->name, unsigned(s->local_port),
                   s->refuse_strangers ? "refused" : "accepted");
    out_printf("frames in %lu out %lu, crc errors %lu, bad %lu, unknown senders %lu, no route %lu, "
               "send errors %lu, too long %lu, no buffer %lu\n",
               (unsigned long)s->frames_in, (unsigned long)s->frames_out, (unsigned long)s->crc_errors,
               (unsigned long)s->bad_frames, (unsigned long)s->unknown_senders, (unsigned long)s->no_route,
               (unsigned long)s->send_errors, (unsigned long)s->oversize, (unsigned long)s->no_buffer);
    if (out_printf("Callsign   Host             Port   Flags Keep  In        Out       Heard\n") < 0) return 0;
    for (const axip_entry& e : s->entries) {
        if (!e.used) continue;
        char call[12], host[20], heard[24];
        if (e.wildcard) std::snprintf(call, sizeof call, "*");
        else ax25_format_call(call, e.call);
        std::snprintf(host, sizeof host, "%s", e.host ? inet_ntoa(e.host) : "-");
        if (e.last_heard < 0) std::snprintf(heard, sizeof heard, "never");
        else std::snprintf(heard, sizeof heard, "%s ago", format_duration(int32_t(sec_clock()) - e.last_heard));
        char flags[4] = "";
        int f = 0;
        if (e.dynamic) flags[f++] = 'D';
        if (e.learned) flags[f++] = 'L';
        flags[f] = '\0';
        if (out_printf("%-10s %-16s %-6u %-5s %-5u %-9lu %-9lu %s\n", call, host, unsigned(e.port), flags,
                       unsigned(e.keepalive_s), (unsigned long)e.frames_in, (unsigned long)e.frames_out,
                       heard) < 0)
            break;
    }
    return 0;
}

int add(axip_slot* s, int argc, char** argv) {
    if (argc < 5) {
        out_printf("%s", USAGE);
        return 1;
    }
    uint32_t host = std::strcmp(argv[4], "0.0.0.0") == 0 ? 0 : resolve(argv[4]);
    uint16_t port = 0;
    bool dynamic = false;
    long keep = 0;
    for (int i = 5; i < argc; i++) {
        if (strcasecmp(argv[i], "dynamic") == 0) {
            dynamic = true;
        } else if (strcasecmp(argv[i], "keepalive") == 0 && i + 1 < argc) {
            char* end = nullptr;
            keep = strtol(argv[++i], &end, 10);
            if (!end || *end || keep < 0 || keep > 3600) {
                out_printf("Keepalive %s out of range (0 to 3600 seconds)\n", argv[i]);
                return 1;
            }
        } else if (i == 5 && argv[i][0] >= '0' && argv[i][0] <= '9') {
            char* end = nullptr;
            long p = strtol(argv[i], &end, 10);
            if (!end || *end || p < 1 || p > 65535) {
                out_printf("Bad port %s\n", argv[i]);
                return 1;
            }
            port = uint16_t(p);
        } else {
            out_printf("Unknown word %s\n%s", argv[i], USAGE);
            return 1;
        }
    }
    if (host == 0 && !dynamic) {
        out_printf("Host %s unknown (a row without an address must be dynamic)\n", argv[4]);
        return 1;
    }
    return axip_add(s, argv[3], host, port, dynamic, uint16_t(keep)) == 0 ? 0 : 1;
}

} // namespace

int cmd_axip(int argc, char** argv, void*) {
    if (argc < 2) {
        int shown = 0;
        for (const axip_slot& s : axip_slots)
            if (s.ifp) {
                show(&s);
                shown++;
            }
        if (!shown) out_printf("No axudp or axip interfaces\n%s", USAGE);
        return 0;
    }
    iface* ifp = iface_find(argv[1]);
    axip_slot* s = axip_slot_of(ifp);
    if (!s) {
        out_printf("%s is not an axudp or axip interface\n", argv[1]);
        return 1;
    }
    if (argc == 2) return show(s);
    if (strcasecmp(argv[2], "add") == 0) return add(s, argc, argv);
    if (strcasecmp(argv[2], "drop") == 0) {
        if (argc < 4) {
            out_printf("%s", USAGE);
            return 1;
        }
        return axip_drop(s, argv[3]) == 0 ? 0 : 1;
    }
    if (strcasecmp(argv[2], "strangers") == 0) {
        if (argc > 3) {
            if (strcasecmp(argv[3], "accept") == 0) s->refuse_strangers = false;
            else if (strcasecmp(argv[3], "refuse") == 0) s->refuse_strangers = true;
            else {
                out_printf("%s", USAGE);
                return 1;
            }
        }
        out_printf("strangers %s\n", s->refuse_strangers ? "refused" : "accepted");
        return 0;
    }
    out_printf("%s", USAGE);
    return 1;
}

} // namespace drx
