// Packet tracing and the protocol dumps.  Each dump reads a flat copy of
// the frame, shows its own header and hands the rest to the next layer's
// dump; the codecs of each protocol do the parsing.
#include "drivers/trace.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>
#include "ax25/ax25_addr.h"
#include "drivers/enet_hdr.h"
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "inet/arp.h"
#include "inet/arp_hdr.h"
#include "inet/icmp_hdr.h"
#include "inet/ip_hdr.h"
#include "inet/tcp_hdr.h"
#include "inet/udp_hdr.h"
#include "kernel/hooks.h"
#include "kernel/mem.h"
#include "kernel/pktbuf.h"
#include "platform/platform.h"
#include "kernel/output.h"

namespace drx {

int16_t trace_to_session = 0;
trace_console_sink trace_console{};

namespace {

// Set for the duration of one dump when the interface asks for both ASCII
// and hexadecimal: the compact coloured form.
bool monitor_form = false;

struct out {
    std::string s;
    void f(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (n > 0) s.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
    }
    void put(const char* t) { s += t; }
};

// What is left of the frame as the dumps peel headers off it.
struct frame {
    const uint8_t* p;
    unsigned n;
    std::span<const uint8_t> span() const { return {p, n}; }
    void skip(unsigned k) {
        if (k > n) k = n;
        p += k;
        n -= k;
    }
};

const char* const icmp_names[] = {
    "Echo Reply", "", "", "Unreachable", "Source Quench", "Redirect", "", "", "Echo Request",
    "", "", "Time Exceeded", "Parameter Problem", "Timestamp", "Timestamp Reply",
    "Information Request", "Information Reply",
};
const char* const unreach_names[] = {
    "Network", "Host", "Protocol", "Port", "Fragmentation", "Source route",
    "Dest net unknown", "Dest host unknown", "Source host isolated", "Net prohibited",
    "Host prohibited", "Net TOS", "Host TOS", "Administratively Prohibited",
};
const char* const exceed_names[] = {"Time-to-live", "Fragment reassembly"};

const char* name_of(const char* const* table, unsigned count, unsigned v, char* buf) {
    if (v < count && table[v][0]) return table[v];
    snprintf(buf, 12, "%u", v);
    return buf;
}

uint16_t sum16(std::span<const uint8_t> b, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
    if (b.size() & 1) sum += uint32_t(b[b.size() - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum & 0xffff);
}

uint16_t transport_sum(ip_addr src, ip_addr dst, uint8_t proto, std::span<const uint8_t> seg) {
    uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto + uint32_t(seg.size());
    return sum16(seg, sum);
}

void ip_dump(out& o, frame f, bool check);
void ax25_dump(out& o, frame f);

void icmp_dump(out& o, frame f, bool check) {
    icmp_header h;
    char nb[12];
    if (icmp_hdr_parse(f.span(), &h) < 0) {
        o.put(" bad packet\n");
        return;
    }
    const char* tname = name_of(icmp_names, 17, h.type, nb);
    if (monitor_form) o.f("%s", tname);
    else o.f("ICMP: type %s", tname);
    switch (h.type) {
    case 0: case 8: case 13: case 14: case 15: case 16:
        if (!monitor_form) o.f(" id %u seq %u", h.id, h.seq);
        break;
    case 3:
        o.f(monitor_form ? "%s" : " code %s", name_of(unreach_names, 14, h.code, nb));
        break;
    case 5:
        o.f(monitor_form ? "%s" : " code %s", name_of(nullptr, 0, h.code, nb));
        o.f(" new gateway %s", inet_ntoa(h.gateway));
        break;
    case 11:
        o.f(monitor_form ? "%s" : " code %s", name_of(exceed_names, 2, h.code, nb));
        break;
    case 12:
        o.f(" pointer %u", h.pointer);
        break;
    default:
        break;
    }
    if (check) {
        uint16_t c = sum16(f.span());
        if (c != 0) o.f(" CHECKSUM ERROR (%u)", c);
    }
    o.put("\033[37m\n");
    if (h.type == 3 || h.type == 4 || h.type == 5 || h.type == 11 || h.type == 12) {
        o.put("Returned ");
        frame inner = f;
        inner.skip(ICMPLEN);
        ip_dump(o, inner, false);
    }
}

void udp_dump(out& o, frame f, const ip_header* ip, bool check) {
    udp_header h;
    if (udp_hdr_parse(f.span(), &h) < 0) {
        o.put(" bad packet\n");
        return;
    }
    if (!monitor_form) o.put("UDP:");
    if (monitor_form) o.f(" l%u %u\xaf%u", h.length, h.source, h.dest);
    else o.f(" len %u %u->%u", h.length, h.source, h.dest);
    if (!monitor_form && h.length > UDPLEN) o.f(" Data %u", h.length - UDPLEN);
    if (check && h.checksum != 0 && ip && h.length <= f.n) {
        uint16_t c = transport_sum(ip->source, ip->dest, IPPROTO_UDP, f.span().first(h.length));
        if (c != 0) o.f(" CHECKSUM ERROR (%u)", c);
    }
    o.put("\033[0;37m\n");
}

void tcp_dump(out& o, frame f, const ip_header* ip, bool check) {
    tcp_header h;
    int hl = tcp_header_parse(f.span(), &h);
    if (hl < 0) {
        o.put(" bad packet\n");
        return;
    }
    if (monitor_form) o.f("%u\x10%u", h.source, h.dest);
    else o.f("TCP: %u->%u Seq x%lx", h.source, h.dest, static_cast<unsigned long>(h.seq));
    if ((h.flags & TCP_ACK) && !monitor_form) o.f(" Ack x%lx", static_cast<unsigned long>(h.ack));
    static const struct { uint8_t bit; const char* name; } flags[] = {
        {TCP_CE, "CE"}, {TCP_URG, "URG"}, {TCP_ACK, "ACK"}, {TCP_PSH, "PSH"},
        {TCP_RST, "RST"}, {TCP_SYN, "SYN"}, {TCP_FIN, "FIN"},
    };
    for (auto& fl : flags)
        if (h.flags & fl.bit) o.f(" %s", fl.name);
    o.f(monitor_form ? " w%u" : " Wnd %u", h.wnd);
    if (h.flags & TCP_URG) o.f(" UP x%x", h.up);
    unsigned data = f.n > unsigned(hl) ? f.n - unsigned(hl) : 0;
    if (monitor_form) {
        if (h.mss) o.f(" m%u", h.mss);
    } else if (data > 0) {
        o.f(" Data %u", data);
    }
    if (check && ip) {
        uint16_t c = transport_sum(ip->source, ip->dest, IPPROTO_TCP, f.span());
        if (c != 0) o.f(" CHECKSUM ERROR (%u)", c);
    }
    o.put("\033[37m\n");
}

void ip_dump(out& o, frame f, bool check) {
    if (!monitor_form) o.put("IP: ");
    ip_header h;
    int hl = ip_hdr_parse(f.span(), &h);
    if (hl < 0) {
        o.put("bad header\n");
        return;
    }
    if (!monitor_form) o.f("len %u", h.length);
    o.f(monitor_form ? "%s" : " %s", inet_ntoa(h.source));
    if (monitor_form) o.f("\xaf%s t%u", inet_ntoa(h.dest), h.ttl);
    else o.f("->%s ihl %u ttl %u", inet_ntoa(h.dest), unsigned(hl), h.ttl);
    if (h.tos && !monitor_form) o.f(" tos %u", h.tos);
    if (h.offset != 0 || h.mf) o.f(" id %u offs %u", h.id, h.offset);
    if (h.ce_flag) o.put(" CE");
    if (h.df) o.put(" DF");
    if (h.mf) o.put(" MF");
    if (check) {
        uint16_t c = sum16(f.span().first(unsigned(hl)));
        if (c != 0) o.f(" CHECKSUM ERROR (%u)", c);
    }
    if (h.offset != 0) {
        o.put("\033[0;37m\n");
        return;
    }
    frame rest = f;
    rest.skip(unsigned(hl));
    if (h.length >= unsigned(hl) && h.length - unsigned(hl) < rest.n) rest.n = h.length - unsigned(hl);
    // A first fragment's transport checksum covers data not yet here.
    bool tcheck = check && !h.mf;
    switch (h.protocol) {
    case IPPROTO_ICMP:
        o.put(monitor_form ? "\033[0;33m ICMP:" : " prot ICMP\n");
        icmp_dump(o, rest, tcheck);
        break;
    case IPPROTO_TCP:
        o.put(monitor_form ? "\033[0;35m TCP:" : " prot TCP\n");
        tcp_dump(o, rest, &h, tcheck);
        break;
    case IPPROTO_UDP:
        o.put(monitor_form ? "\033[0;33m UDP:" : " prot UDP\n");
        udp_dump(o, rest, &h, tcheck);
        break;
    case 93:
        o.put(monitor_form ? "\033[1;37m <= " : " prot AX25\n");
        ax25_dump(o, rest);
        break;
    case 94:
        o.put(monitor_form ? "\033[1;33m <= " : " prot IP\n");
        ip_dump(o, rest, tcheck);
        break;
    default:
        o.f("\033[1;37m prot %u\n", h.protocol);
        break;
    }
}

void hwaddr_text(char* buf, const arp_hw_type* t, const uint8_t* a, unsigned len) {
    if (t && t->format && len == t->hwalen) {
        t->format(buf, a);
        return;
    }
    buf[0] = '\0';
    for (unsigned i = 0; i < len && i < ARP_MAXHW; i++)
        snprintf(buf + strlen(buf), 4, i ? ":%02x" : "%02x", a[i]);
}

void arp_dump(out& o, frame f) {
    o.f("ARP: len %d", int(f.n));
    arp_packet a;
    if (arp_parse(f.span(), &a) < 0 || !a.complete) {
        o.put(monitor_form ? "bad packet\n" : " bad packet\n");
        return;
    }
    const arp_hw_type* t = a.hardware < NHWTYPES ? &arp_hw_types[a.hardware] : nullptr;
    bool ip = t && t->hwalen != 0 && a.protocol == t->iptype;
    char sh[64], th[64];
    hwaddr_text(sh, t, a.shwaddr, a.hwalen);
    hwaddr_text(th, t, a.thwaddr, a.hwalen);
    if (monitor_form) {
        if (a.opcode == ARP_REQUEST || a.opcode == REVARP_REQUEST) o.put("REQ");
        else if (a.opcode == ARP_REPLY || a.opcode == REVARP_REPLY) o.put("REP");
        else o.f("%u", a.opcode);
        o.f(" %s@%s\xaf", inet_ntoa(a.sprotaddr), sh);
        o.f("%s@%s\033[0;37m\n", inet_ntoa(a.tprotaddr), th);
        return;
    }
    char nb[12];
    o.f(" hwtype %s", t ? t->name : name_of(nullptr, 0, a.hardware, nb));
    if (!t || a.hwalen != t->hwalen) o.f(" hwlen %u", a.hwalen);
    if (ip) o.put(" prot IP");
    else o.f(" prot 0x%x prlen %u", a.protocol, a.prolen);
    static const char* const ops[] = {"", " op REQUEST", " op REPLY", " op REVERSE REQUEST", " op REVERSE REPLY"};
    if (a.opcode >= 1 && a.opcode <= 4) o.put(ops[a.opcode]);
    else o.f(" op %u", a.opcode);
    o.put("\nsender");
    if (ip) o.f(" IPaddr %s", inet_ntoa(a.sprotaddr));
    o.f(" hwaddr %s\n", sh);
    o.put("target");
    if (ip) o.f(" IPaddr %s", inet_ntoa(a.tprotaddr));
    o.f(" hwaddr %s\n", th);
}

const char* control_name(uint8_t c) {
    if (ax25_is_i(c)) return "I";
    switch (c & ~AX_PF) {
    case AX_RR & 0x0f: return "RR";
    case AX_RNR & 0x0f: return "RNR";
    case AX_REJ & 0x0f: return "REJ";
    default: break;
    }
    if (ax25_is_s(c)) {
        switch (c & 0x0f) {
        case AX_RR: return "RR";
        case AX_RNR: return "RNR";
        case AX_REJ: return "REJ";
        default: return "[invalid]";
        }
    }
    switch (c & ~AX_PF) {
    case AX_UI: return "UI";
    case AX_DM: return "DA";
    case AX_SABM: return "CON";
    case AX_DISC: return "DSC";
    case AX_UA: return "CA";
    case AX_FRMR: return "FRMR";
    default: return "[invalid]";
    }
}

void ax25_dump(out& o, frame f) {
    o.put(monitor_form ? "\033[36m" : "AX25: ");
    ax25_header h;
    int used = 0;
    if (ax25_header_decode(f.span(), &h, &used) < 0 || unsigned(used) >= f.n) {
        o.put(" bad header!\n");
        return;
    }
    char b1[16], b2[16];
    o.f("%s", ax25_format_call(b1, h.source));
    o.f(">%s", ax25_format_call(b2, h.dest));
    if (h.ndigis > 0 && !monitor_form) o.put(" v");
    for (unsigned i = 0; i < h.ndigis; i++)
        o.f(" %s%s", ax25_format_call(b1, h.digis[i]), (h.digis[i].b[6] & AX_REPEATED) ? "*" : "");
    f.skip(unsigned(used));
    uint8_t c = f.p[0];
    f.skip(1);
    bool is_i = ax25_is_i(c), is_s = ax25_is_s(c), is_ui = !is_i && !is_s && (c & ~AX_PF) == AX_UI;
    if (!(monitor_form && (is_i || is_ui))) o.f(" %s", control_name(c));
    if (c & AX_PF) {
        if (h.cmdrsp == AX_COMMAND) o.put(monitor_form ? "p" : "(P)");
        else if (h.cmdrsp == AX_RESPONSE) o.put(monitor_form ? "f" : "(F)");
        else o.put(monitor_form ? "pf" : "(P/F)");
    }
    if (monitor_form && (is_i || is_s)) o.f(" r%d", ax25_nr(c));
    if (monitor_form && is_i) o.f("s%d", ax25_ns(c));
    if (is_i || is_ui) {
        if (f.n == 0) {
            o.put("\n");
            return;
        }
        int pid = f.p[0];
        f.skip(1);
        bool segment = false;
        if (pid == PID_SEGMENT) {
            if (f.n == 0) {
                o.put("\n");
                return;
            }
            uint8_t seg = f.p[0];
            f.skip(1);
            segment = true;
            if (!monitor_form) o.f("%s remain %u", (seg & 0x80) ? " First seg;" : "", seg & 0x7f);
            if (!(seg & 0x80) || f.n == 0) {
                o.put("\n");
                return;
            }
            pid = f.p[0];
            f.skip(1);
        }
        switch (pid) {
        case 0x01: o.put(monitor_form ? "\033[1;37m X.25\033[0;37m\n" : " pid=X.25\n"); break;
        case 0xc3: o.put(monitor_form ? "\033[1;37m TEXNET\033[0;37m\n" : " pid=TEXNET\n"); break;
        case PID_IP:
            o.put(monitor_form ? "\033[1;33m IP:" : " pid=IP\n");
            ip_dump(o, f, !segment);
            break;
        case PID_ARP:
            o.put(monitor_form ? "\033[34m ARP" : " pid=ARP\n");
            arp_dump(o, f);
            break;
        case 0xce:
            o.put(monitor_form ? "\033[34m RARP" : " pid=RARP\n");
            arp_dump(o, f);
            break;
        case PID_NO_L3: o.put(monitor_form ? "\033[37m\n" : " pid=Text\n"); break;
        default:
            if (monitor_form) o.f("\033[1;37m [0x%x]\033[0;37m\n", pid);
            else o.f(" pid=0x%x\n", pid);
            break;
        }
        return;
    }
    if (!is_s && (c & ~AX_PF) == AX_FRMR && f.n >= 3) {
        o.f(": %s", control_name(f.p[0]));
        o.f(" Vr = %d Vs = %d", (f.p[1] >> 5) & 7, (f.p[1] >> 1) & 7);
        if (f.p[2] & 1) o.put(" Invalid control field");
        if (f.p[2] & 2) o.put(" Illegal I-field");
        if (f.p[2] & 4) o.put(" Too-long I-field");
        if (f.p[2] & 8) o.put(" Invalid seq number");
    }
    o.put("\n");
}

void kiss_dump(out& o, frame f) {
    if (!monitor_form) o.put("KISS: ");
    if (f.n == 0) {
        o.put("\n");
        return;
    }
    uint8_t first = f.p[0];
    f.skip(1);
    int port = first >> 4, cmd = first & 0x0f;
    if (first == 0xff) {
        o.put("RETURN\n");
        return;
    }
    if (cmd == 0 || cmd == 12) {
        if (!monitor_form) o.f("Port %d Data\n", port);
        ax25_dump(o, f);
        return;
    }
    if (!monitor_form) o.f("Port %d ", port);
    unsigned arg = f.n ? f.p[0] : 0;
    switch (cmd) {
    case 1: o.f("TX Delay: %lu ms\n", static_cast<unsigned long>(arg) * 10); break;
    case 2: o.f("Persistence: %u/256\n", arg + 1); break;
    case 3: o.f("Slot time: %lu ms\n", static_cast<unsigned long>(arg) * 10); break;
    case 4: o.f("TX Tail time: %lu ms\n", static_cast<unsigned long>(arg) * 10); break;
    case 5: o.f("Duplex: %s\n", arg ? "Full" : "Half"); break;
    case 6: o.f("Hardware %u\n", arg); break;
    case 14: o.put("Poll\n"); break;
    default: o.f("code %u arg %u\n", first, arg); break;
    }
}

void ether_dump(out& o, frame f) {
    ether_header h;
    if (ether_parse(f.span(), &h) < 0) {
        o.put("Ether: bad header\n");
        return;
    }
    char s[24], d[24];
    o.f("Ether: len %u %s->%s", f.n, enet_format(s, h.source), enet_format(d, h.dest));
    f.skip(ETHERLEN);
    switch (h.type) {
    case ETHERTYPE_IP:
        o.put(" type IP\n");
        ip_dump(o, f, true);
        break;
    case ETHERTYPE_ARP:
        o.put(" type ARP\n");
        arp_dump(o, f);
        break;
    case ETHERTYPE_REVARP:
        o.put(" type REVARP\n");
        arp_dump(o, f);
        break;
    default:
        o.f(" type 0x%x\n", h.type);
        break;
    }
}

void vj_header_dump(out& o, frame f) {
    struct rd {
        frame& f;
        int byte() {
            if (f.n == 0) return 0;
            int b = f.p[0];
            f.skip(1);
            return b;
        }
        unsigned delta() {
            int b = byte();
            if (b != 0) return unsigned(b);
            int hi = byte();
            return unsigned(hi << 8 | byte());
        }
    } r{f};
    int changes = r.byte();
    o.f("\tchanges: 0x%02x", changes);
    if (changes & 0x40) o.f("   connection: 0x%02x", r.byte());
    int hi = r.byte();
    o.f("   TCP checksum: 0x%04x", unsigned(hi << 8 | r.byte()));
    if (changes & 0x10) o.put("   PUSH");
    o.put("\n");
    switch (changes & 0x0f) {
    case 0x0b: o.put("\tdelta ACK and delta SEQ implied by length of data\n"); break;
    case 0x0f: o.put("\tdelta SEQ implied by length of data\n"); break;
    default:
        if (changes & 0x01) o.f("\tUrgent pointer: 0x%02x", r.delta());
        if (changes & 0x02) o.f("\tdelta WINDOW: 0x%02x", r.delta());
        if (changes & 0x04) o.f("\tdelta ACK: 0x%02x", r.delta());
        if (changes & 0x08) o.f("\tdelta SEQ: 0x%02x", r.delta());
        break;
    }
    if (changes & 0x20) o.f("\tdelta ID: 0x%02x\n", r.delta());
    else o.put("\tincrement ID\n");
}

void slip_dump(out& o, frame f) {
    if (f.n == 0) return;
    uint8_t first = f.p[0];
    if (first & 0x80) {
        o.f("serial line VJ Compressed TCP: len %3u\n", f.n);
        vj_header_dump(o, f);
    } else if (first < 0x70) {
        o.f("serial line IP: len: %3u\n", f.n);
        ip_dump(o, f, true);
    } else {
        o.f("serial line VJ Uncompressed TCP: len %3u\n", f.n);
        std::vector<uint8_t> copy(f.p, f.p + f.n);
        if (copy.size() > 9) {
            o.f("\tconnection ID = %d\n", copy[9]);
            copy[9] = IPPROTO_TCP;
        }
        copy[0] &= 0x4f;
        ip_dump(o, frame{copy.data(), unsigned(copy.size())}, true);
    }
}

// Address tests for "-broadcast": is the frame for this station?
bool ether_for_us(iface*, frame f) { return f.n >= 1 && (f.p[0] & 1) == 0; }
bool ax25_for_us(iface* ifp, frame f) {
    return f.n >= AXALEN && ifp->hwaddr && ax25_addr_equal(f.p, ifp->hwaddr);
}
bool kiss_for_us(iface* ifp, frame f) {
    if (f.n == 0 || (f.p[0] & 0x0f) != 0) return false;
    f.skip(1);
    return ax25_for_us(ifp, f);
}

struct trace_row {
    bool (*for_us)(iface* ifp, frame f);
    void (*dump)(out& o, frame f);
};
void ip_dump_checked(out& o, frame f) { ip_dump(o, f, true); }

// Indexed by the type code carried with every frame.
const trace_row trace_dump_table[18] = {
    {nullptr, ip_dump_checked},   // 0 plain IP
    {ether_for_us, ether_dump},   // 1 Ethernet
    {}, {}, {}, {},
    {nullptr, slip_dump},         // 6 SLIP line
    {}, {},
    {ax25_for_us, ax25_dump},     // 9 AX.25
    {kiss_for_us, kiss_dump},     // 10 KISS
    {}, {}, {}, {}, {}, {}, {},
};

void hex_dump(out& o, frame f) {
    for (unsigned off = 0; off < f.n; off += 16) {
        char line[81];
        memset(line, ' ', 80);
        line[80] = '\0';
        char t[8];
        snprintf(t, sizeof t, "%04x", off & 0xffff);
        memcpy(line, t, 4);
        unsigned k = f.n - off < 16 ? f.n - off : 16;
        for (unsigned i = 0; i < k; i++) {
            uint8_t b = f.p[off + i];
            snprintf(t, sizeof t, "%02x", b);
            memcpy(line + 6 + 3 * i, t, 2);
            uint8_t ch = b & 0x7f;
            line[55 + i] = (ch < 32 || ch > 126) ? '.' : char(ch);
        }
        size_t end = 55 + k;
        o.s.append(line, end);
        o.put("\n");
    }
}

void ascii_dump(out& o, frame f) {
    for (unsigned off = 0; off < f.n; off += 64) {
        o.f("%04x  ", off & 0xffff);
        unsigned k = f.n - off < 64 ? f.n - off : 64;
        for (unsigned i = 0; i < k; i++) {
            uint8_t b = f.p[off + i];
            o.s += (b < 32 || b > 126) ? '.' : char(b);
        }
        o.put("\n");
    }
}

void monitor_text_dump(out& o, frame f) {
    for (unsigned i = 0; i < f.n; i++) {
        uint8_t b = f.p[i];
        if (b < 8 || (b >= 14 && b <= 25) || (b >= 28 && b <= 31) || (b >= 127 && b <= 173) || b > 223) {
            ascii_dump(o, f);
            return;
        }
    }
    // Text with its ANSI escape sequences removed, a line per carriage return.
    enum { TEXT, ESC, CSI } state = TEXT;
    bool open_line = false;
    for (unsigned i = 0; i < f.n; i++) {
        uint8_t b = f.p[i];
        if (state == ESC) {
            state = b == '[' ? CSI : TEXT;
            continue;
        }
        if (state == CSI) {
            if (!(isdigit(b) || b == ';')) state = TEXT;
            continue;
        }
        if (b == 27) {
            state = ESC;
        } else if (b == '\r') {
            o.put("\n");
            open_line = false;
        } else if ((b >= 32 && b <= 126) || b == '\t') {
            o.s += char(b);
            open_line = true;
        }
    }
    if (open_line) o.put("\n");
}

std::vector<uint8_t> flat_copy(const pktbuf* bp) {
    std::vector<uint8_t> v(pkt_length(bp));
    pkt_peek(bp, 0, v.data(), unsigned(v.size()));
    return v;
}

bool console_shows_trace() { return trace_console.showing && trace_console.write && trace_console.showing(); }

// Output rules: a trace file always receives; the console only while it
// shows the designated session and no shell has the terminal.
void emit(iface* ifp, const std::string& text) {
    if (ifp->trace_stream) {
        fputs(text.c_str(), ifp->trace_stream);
        fflush(ifp->trace_stream);
        return;
    }
    if (console_shows_trace()) trace_console.write(text.c_str());
}

std::string decode_text(iface* ifp, int type, frame f, uint16_t flags) {
    out o;
    monitor_form = (flags & IF_TRACE_MONITOR) == IF_TRACE_MONITOR;
    const trace_row* row = type >= 0 && type < 18 ? &trace_dump_table[type] : nullptr;
    if (row && row->dump) row->dump(o, f);
    // What is left after the headers is what the data dumps show.  The
    // dumps do not report how much they consumed, so data dumps show the
    // payload found by skipping the same headers once more.
    (void)ifp;
    monitor_form = false;
    return o.s;
}

// Bytes of the frame past its protocol headers, for the data dumps.
unsigned header_bytes(int type, frame f) {
    unsigned used = 0;
    auto ip_len = [](frame g) -> unsigned {
        ip_header h;
        int hl = ip_hdr_parse(g.span(), &h);
        if (hl < 0) return g.n;
        unsigned t = unsigned(hl);
        if (h.offset == 0 && g.n > t) {
            frame r = g;
            r.skip(t);
            if (h.protocol == IPPROTO_TCP) {
                tcp_header th;
                int x = tcp_header_parse(r.span(), &th);
                if (x > 0) t += unsigned(x);
            } else if (h.protocol == IPPROTO_UDP) {
                t += UDPLEN;
            } else if (h.protocol == IPPROTO_ICMP) {
                t += ICMPLEN;
            }
        }
        return t < g.n ? t : g.n;
    };
    auto ax_len = [&](frame g) -> unsigned {
        ax25_header h;
        int u = 0;
        if (ax25_header_decode(g.span(), &h, &u) < 0) return g.n;
        unsigned t = unsigned(u) + 1;   // control
        if (t < g.n && (ax25_is_i(g.p[u]) || (g.p[u] & ~AX_PF) == AX_UI)) {
            int pid = g.p[t];
            t++;
            frame r = g;
            r.skip(t);
            if (pid == PID_IP) t += ip_len(r);
            else if (pid == PID_ARP || pid == 0xce) t = g.n;   // the ARP dump shows it all
        }
        return t < g.n ? t : g.n;
    };
    switch (type) {
    case CL_NONE: used = ip_len(f); break;
    case CL_ETHERNET:
        if (f.n >= ETHERLEN) {
            frame r = f;
            r.skip(ETHERLEN);
            used = ETHERLEN + (get16(f.p + 12) == ETHERTYPE_IP ? ip_len(r) : r.n);
        }
        break;
    case CL_SERIAL_LINE: used = (f.n && f.p[0] < 0x70) ? ip_len(f) : f.n; break;
    case CL_AX25: used = ax_len(f); break;
    case CL_KISS:
        if (f.n > 0 && (f.p[0] & 0x0f) == 0) {
            frame r = f;
            r.skip(1);
            used = 1 + ax_len(r);
        } else {
            used = f.n;
        }
        break;
    default: used = 0; break;
    }
    return used < f.n ? used : f.n;
}

const char* display_name(iface* ifp, int type, frame f) {
    if (type == CL_KISS && ifp->type == CL_AX25 && f.n > 0 && ifp->xdev < FRAMER_SLOTS) {
        iface* sub = framer_slots[ifp->xdev].kiss_ports[f.p[0] >> 4];
        if (sub && sub->name) return sub->name;
    }
    return ifp->name;
}

} // namespace

std::string trace_decode(iface* ifp, int type, std::span<const uint8_t> bytes, uint16_t flags) {
    frame f{bytes.data(), unsigned(bytes.size())};
    std::string text = decode_text(ifp, type, f, flags);
    out o;
    o.s = text;
    frame data = f;
    data.skip(header_bytes(type, f));
    monitor_form = (flags & IF_TRACE_MONITOR) == IF_TRACE_MONITOR;
    if (monitor_form) monitor_text_dump(o, data);
    else if (flags & IF_TRACE_ASCII) ascii_dump(o, data);
    else if (flags & IF_TRACE_HEX) hex_dump(o, f);
    monitor_form = false;
    return o.s;
}

void trace_frame(iface* ifp, int direction, int type, pktbuf* bp) {
    if (!ifp || !(ifp->trace & direction)) return;
    if (!ifp->trace_stream && !console_shows_trace()) return;
    std::vector<uint8_t> bytes = flat_copy(bp);
    frame f{bytes.data(), unsigned(bytes.size())};
    const trace_row* row = type >= 0 && type < 18 ? &trace_dump_table[type] : nullptr;
    if (direction == IF_TRACE_IN && (ifp->trace & IF_TRACE_NOBC) && row && row->for_us &&
        !row->for_us(ifp, f))
        return;
    out o;
    bool monitor = (ifp->trace & IF_TRACE_MONITOR) == IF_TRACE_MONITOR;
    const char* name = display_name(ifp, type, f);
    if (monitor) {
        o.f(direction == IF_TRACE_OUT ? "\033[31m(%s) " : "\033[32m(%s) ", name);
    } else {
        time_t now = time(nullptr);
        char cbuf[32];
        ctime_r(&now, cbuf);
        cbuf[24] = '\0';
        o.f("\n%s - %s %s:\n", cbuf, name, direction == IF_TRACE_OUT ? "sent" : "recv");
    }
    if (f.n == 0) o.put("empty packet!!\n");
    else o.s += trace_decode(ifp, type, std::span<const uint8_t>(bytes.data(), bytes.size()), ifp->trace);
    emit(ifp, o.s);
}

void trace_raw(iface* ifp, int direction, pktbuf* bp) {
    if (!ifp || !(ifp->trace & IF_TRACE_RAW)) return;
    std::vector<uint8_t> bytes = flat_copy(bp);
    out o;
    o.f("\n******* raw packet dump (%s %s)\n", (direction & IF_TRACE_OUT) ? "send" : "recv", ifp->name);
    hex_dump(o, frame{bytes.data(), unsigned(bytes.size())});
    o.put("*******\n");
    emit(ifp, o.s);
}

void trace_close_files() {
    for (iface* ifp = iface_list; ifp; ifp = ifp->next) {
        if (ifp->trace_stream) fclose(ifp->trace_stream);
        ifp->trace_stream = nullptr;
        mem_free(ifp->trace_file);
        ifp->trace_file = nullptr;
    }
}

} // namespace drx
