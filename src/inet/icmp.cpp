// ICMP input and the error messages IP asks for.
#include "inet/icmp.h"

#include <cstring>
#include "drivers/iface.h"
#include "inet/ip.h"
#include "kernel/pktbuf.h"
#include "kernel/timer.h"
#include "kernel/output.h"

namespace drx {

int32_t icmp_mib[ICMP_MIB_COUNT + 1];
const char* const icmp_mib_names[ICMP_MIB_COUNT + 1] = {
    "", "icmpInMsgs", "icmpInErrors", "icmpInDestUnreachs", "icmpInTimeExcds",
    "icmpInParmProbs", "icmpInSrcQuenchs", "icmpInRedirects", "icmpInEchos", "icmpInEchoReps",
    "icmpInTimestamps", "icmpInTimestampReps", "icmpInAddrMasks", "icmpInAddrMaskReps",
    "icmpOutMsgs", "icmpOutErrors", "icmpOutDestUnreachs", "icmpOutTimeExcds",
    "icmpOutParmProbs", "icmpOutSrcQuenchs", "icmpOutRedirects", "icmpOutEchos",
    "icmpOutEchoReps", "icmpOutTimestamps", "icmpOutTimestampReps", "icmpOutAddrMasks",
    "icmpOutAddrMaskReps",
};

int16_t echo_accept = 1;
int16_t icmp_trace = 0;

pktbuf* icmp_header_put(const icmp_header* h, pktbuf* data) {
    pktbuf* bp = pkt_push(data, ICMPLEN);
    if (!bp) return nullptr;
    icmp_hdr_emit(*h, std::span<uint8_t>(bp->data, ICMPLEN));
    uint16_t ck = inet_checksum(nullptr, bp, pkt_length(bp));
    put16(bp->data + 2, ck);
    return bp;
}

int icmp_header_get(icmp_header* h, pktbuf** bpp) {
    uint8_t hb[ICMPLEN];
    if (pkt_pull(bpp, hb, ICMPLEN) != ICMPLEN) return -1;
    return icmp_hdr_parse(hb, h);
}

// Names used by the trace line of received errors.
static const char* const unreach_names[] = {
    "Network", "Host", "Protocol", "Port", "Fragmentation", "Source route",
    "Dest net unknown", "Dest host unknown", "Source host isolated", "Net prohibited",
    "Host prohibited", "Net TOS", "Host TOS", "Administratively Prohibited",
};
static const char* const exceed_names[] = {"Time-to-live", "Fragment reassembly"};
const char* const icmp_type_names[ICMP_TYPES] = {
    "Echo Reply", "", "", "Unreachable", "Source Quench", "Redirect", "", "", "Echo Request",
    "", "", "Time Exceeded", "Parameter Problem", "Timestamp", "Timestamp Reply",
    "Information Request", "Information Reply",
};

static const char* name_or_number(const char* const* table, unsigned n, unsigned v, char* buf) {
    if (v < n && table[v][0]) return table[v];
    snprintf(buf, 8, "%u", v);
    return buf;
}

const char* icmp_type_name(uint8_t type) {
    static char buf[8];
    return name_or_number(icmp_type_names, ICMP_TYPES, type, buf);
}

const char* icmp_code_name(uint8_t type, uint8_t code) {
    static char buf[8];
    if (type == ICMP_DEST_UNREACH) return name_or_number(unreach_names, 14, code, buf);
    if (type == ICMP_TIME_EXCEED) return name_or_number(exceed_names, 2, code, buf);
    return name_or_number(nullptr, 0, code, buf);
}

void icmp_input(iface*, ip_header* ip, pktbuf* bp, int was_broadcast) {
    icmp_mib[icmpInMsgs]++;
    unsigned len = ip->length - ip->hlen();
    if (was_broadcast || inet_checksum(nullptr, bp, len) != 0) {
        icmp_mib[icmpInErrors]++;
        pkt_free(bp);
        return;
    }
    icmp_header h;
    if (icmp_header_get(&h, &bp) < 0 || h.type >= ICMP_TYPES) {
        icmp_mib[icmpInErrors]++;
        pkt_free(bp);
        return;
    }
    switch (h.type) {
    case ICMP_ECHO_REPLY: {
        icmp_mib[icmpInEchoReps]++;
        uint8_t ts[4];
        if (echo_accept && h.id == 0xffff && pkt_peek(bp, 0, ts, 4) == 4) {
            uint32_t sent;
            memcpy(&sent, ts, 4);   // our own clock, in our own byte order
            out_printf("%s: rtt %lu\n", inet_ntoa(ip->source), (unsigned long)(ms_clock() - sent));
        }
        break;
    }
    case ICMP_DEST_UNREACH:
    case ICMP_QUENCH:
    case ICMP_TIME_EXCEED: {
        icmp_mib[h.type == ICMP_DEST_UNREACH ? icmpInDestUnreachs
                 : h.type == ICMP_QUENCH     ? icmpInSrcQuenchs
                                             : icmpInTimeExcds]++;
        ip_header oip;
        int ohl = ip_header_get(&oip, bp);
        if (ohl < 0) break;
        if (icmp_trace == 1 || (icmp_trace == 2 && h.type != ICMP_QUENCH)) {
            char nb[8];
            out_printf("ICMP from %s:", inet_ntoa(ip->source));
            out_printf(" dest %s %s ", inet_ntoa(oip.dest), icmp_type_names[h.type]);
            const char* code = h.type == ICMP_DEST_UNREACH ? name_or_number(unreach_names, 14, h.code, nb)
                             : h.type == ICMP_TIME_EXCEED ? name_or_number(exceed_names, 2, h.code, nb)
                                                          : name_or_number(nullptr, 0, h.code, nb);
            out_printf(" %s\n", code);
        }
        uint8_t skip[IPLEN + IP_MAXOPT];
        pkt_pull(&bp, skip, unsigned(ohl));
        if (oip.protocol == IPPROTO_TCP)
            tcp_icmp_input(ip->source, oip.source, oip.dest, h.type, h.code, &bp);
        break;
    }
    case ICMP_REDIRECT: icmp_mib[icmpInRedirects]++; break;
    case ICMP_ECHO: {
        icmp_mib[icmpInEchos]++;
        icmp_header r = h;
        r.type = ICMP_ECHO_REPLY;
        pktbuf* reply = icmp_header_put(&r, bp);
        bp = nullptr;
        if (!reply) break;
        icmp_mib[icmpOutEchoReps]++;
        icmp_mib[icmpOutMsgs]++;
        ip_send_datagram(ip->dest, ip->source, IPPROTO_ICMP, ip->tos, 0, reply,
                         pkt_length(reply), 0, 0);
        break;
    }
    case ICMP_PARAM_PROB: icmp_mib[icmpInParmProbs]++; break;
    case ICMP_TIMESTAMP: icmp_mib[icmpInTimestamps]++; break;
    case ICMP_TIMESTAMP_REPLY: icmp_mib[icmpInTimestampReps]++; break;
    default: break;
    }
    pkt_free(bp);
}

// Sources to which no error may go (RFC 1122 3.2.2): nobody, a broadcast,
// a multicast or experimental address.
static bool bad_error_target(ip_addr a) {
    return a == 0 || a == 0xffffffffu || (a >> 28) >= 0xe;
}

int icmp_send_error(const ip_header* ip, const pktbuf* data, uint8_t type, uint8_t code, uint32_t arg) {
    if (!ip) return -1;
    // Only the first fragment of a datagram draws an error, and never one
    // about an ICMP error message.
    if (ip->offset != 0 || bad_error_target(ip->source))
        return -1;
    if (ip->protocol == IPPROTO_ICMP) {
        uint8_t t;
        if (pkt_peek(data, 0, &t, 1) != 1) return -1;
        if (!(t == ICMP_ECHO_REPLY || t == ICMP_ECHO || (t >= ICMP_TIMESTAMP && t <= ICMP_INFO_REPLY)))
            return -1;
    }
    unsigned dlen = pkt_length(data);
    unsigned n = dlen < 8 ? dlen : 8;
    pktbuf* bp = n ? pkt_copy(data, n) : nullptr;
    if (n && !bp) {
        icmp_mib[icmpOutErrors]++;
        return -1;
    }
    ip_header oip = *ip;
    bp = ip_header_put(&oip, bp, false);
    if (!bp) {
        icmp_mib[icmpOutErrors]++;
        return -1;
    }
    icmp_header h;
    h.type = type;
    h.code = code;
    switch (type) {
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) h.mtu = uint16_t(arg);
        icmp_mib[icmpOutDestUnreachs]++;
        break;
    case ICMP_QUENCH: icmp_mib[icmpOutSrcQuenchs]++; break;
    case ICMP_REDIRECT: h.gateway = arg; icmp_mib[icmpOutRedirects]++; break;
    case ICMP_TIME_EXCEED: icmp_mib[icmpOutTimeExcds]++; break;
    case ICMP_PARAM_PROB: h.pointer = uint8_t(arg); icmp_mib[icmpOutParmProbs]++; break;
    case ICMP_ECHO_REPLY: icmp_mib[icmpOutEchoReps]++; break;
    case ICMP_ECHO: icmp_mib[icmpOutEchos]++; break;
    case ICMP_TIMESTAMP: icmp_mib[icmpOutTimestamps]++; break;
    case ICMP_TIMESTAMP_REPLY: icmp_mib[icmpOutTimestampReps]++; break;
    default: break;
    }
    icmp_mib[icmpOutMsgs]++;
    bp = icmp_header_put(&h, bp);
    if (!bp) return -1;
    return ip_send_datagram(0, ip->source, IPPROTO_ICMP, ip->tos, 0, bp,
                            uint16_t(n + ip->hlen() + ICMPLEN), 0, 0);
}

} // namespace drx
