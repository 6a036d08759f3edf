// Hopcheck's reading of the ICMP answers to its probes.
#include "apps/hop.h"
#include "inet/icmp.h"
#include "inet/ip_hdr.h"

namespace drx {

hop_settings hop_set;

bool hop_answers_probe(std::span<const uint8_t> icmp, uint16_t sport, uint16_t dport, uint8_t* type,
                       uint8_t* code) {
    if (icmp.size() < ICMPLEN) return false;
    uint8_t t = icmp[0], c = icmp[1];
    if (!((t == ICMP_TIME_EXCEED && c == 0) || t == ICMP_DEST_UNREACH)) return false;
    std::span<const uint8_t> quoted = icmp.subspan(ICMPLEN);
    ip_header ip;
    int hl = ip_hdr_parse(quoted, &ip);
    if (hl < 0 || ip.protocol != IPPROTO_UDP || quoted.size() < size_t(hl) + 4) return false;
    const uint8_t* u = quoted.data() + hl;
    if (uint16_t(u[0] << 8 | u[1]) != sport || uint16_t(u[2] << 8 | u[3]) != dport) return false;
    *type = t;
    *code = c;
    return true;
}

const char* hop_unreach_mark(uint8_t code, bool* finished) {
    *finished = true;
    switch (code) {
    case 0: return " !N";
    case 1: return " !H";
    case 2: return " !P";
    case 3: return "";
    case 4: return " !F";
    case 5: return " !S";
    case 13: return " !A";
    default:
        *finished = false;
        return " !?";
    }
}

} // namespace drx
