// AX.25 address codec (AX.25 2.0 §2.2.13): callsigns are six upper-case
// characters shifted left one bit, padded with shifted spaces; the seventh
// byte carries the SSID, the extension bit and the C/R or H bit.
#include "ax25/ax25_addr.h"

#include <cstring>

#include "kernel/pktbuf.h"

namespace drx {

namespace {

constexpr ax25_addr make_group(const char (&call)[7]) {
    ax25_addr a;
    for (int i = 0; i < 6; i++) a.b[i] = uint8_t(call[i] << 1);
    a.b[6] = AX_RESERVED;
    return a;
}

} // namespace

const ax25_addr ax25_multicast_table[AX_NMULTICAST] = {
    make_group("QST   "), make_group("NODES "), make_group("MAIL  "), make_group("ID    "),
};

int ax25_parse_call(uint8_t* out, const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    const char* dash = std::strchr(text, '-');
    size_t n = dash ? size_t(dash - text) : std::strlen(text);
    if (n > 6) return -1;
    unsigned ssid = 0;
    if (dash) {
        // Read as an unsigned decimal; no digits means 0, stray text ends it.
        for (const char* p = dash + 1; *p >= '0' && *p <= '9'; p++) {
            ssid = ssid * 10 + unsigned(*p - '0');
            if (ssid > 15) return -1;
        }
    }
    for (size_t i = 0; i < 6; i++) {
        char c = i < n ? text[i] : ' ';
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        out[i] = uint8_t(uint8_t(c) << 1);
    }
    out[6] = uint8_t(ssid << 1 | AX_RESERVED);
    return 0;
}

int ax25_parse_call(ax25_addr* out, const char* text) {
    if (out == nullptr) return -1;
    return ax25_parse_call(out->b, text);
}

// Also the "AX25" interface type's scan operation.
int ax25_scan_call(uint8_t* buf, const char* text) { return ax25_parse_call(buf, text); }

char* ax25_format_call(char* buf, const uint8_t* addr) {
    char* p = buf;
    for (int i = 0; i < 6; i++) {
        char c = char((addr[i] >> 1) & 0x7f);
        if (c != ' ') *p++ = c;
    }
    int ssid = (addr[6] & AX_SSID) >> 1;
    if (ssid != 0) {
        *p++ = '-';
        if (ssid >= 10) *p++ = '1';
        *p++ = char('0' + ssid % 10);
    }
    *p = '\0';
    return buf;
}

bool ax25_call_equal(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

bool ax25_addr_equal(const uint8_t* a, const uint8_t* b) {
    return ax25_call_equal(a, b) && (a[6] & AX_SSID) == (b[6] & AX_SSID);
}

bool ax25_is_blank(const ax25_addr& a) {
    for (int i = 0; i < 6; i++)
        if (a.b[i] != 0x40 && a.b[i] != 0) return false;
    return true;
}

int ax25_multicast_index(const ax25_addr& a) {
    for (int i = 0; i < AX_NMULTICAST; i++)
        if (ax25_addr_equal(a, ax25_multicast_table[i])) return i;
    return -1;
}

int ax25_frame_type(uint8_t control) {
    if (ax25_is_i(control)) return AX_I;
    if (ax25_is_s(control)) return control & 0x0f;
    return control & ~AX_PF;
}

const char* ax25_frame_name(uint8_t control) {
    struct row { uint8_t type; const char* name; };
    static constexpr row names[] = {
        {AX_RR, "RR"},   {AX_RNR, "RNR"}, {AX_REJ, "REJ"}, {AX_UI, "UI"},     {AX_DM, "DM"},
        {AX_SABM, "SABM"}, {AX_DISC, "DISC"}, {AX_UA, "UA"}, {AX_FRMR, "FRMR"},
    };
    if (ax25_is_i(control)) return "I";
    int t = ax25_frame_type(control);
    for (const row& r : names)
        if (r.type == t) return r.name;
    return "?";
}

int ax25_header_decode(std::span<const uint8_t> in, ax25_header* hdr, int* consumed) {
    if (in.size() < 2 * AXALEN) return -1;
    std::memcpy(hdr->dest.b, in.data(), AXALEN);
    std::memcpy(hdr->source.b, in.data() + AXALEN, AXALEN);
    uint8_t dcr = hdr->dest.b[6] & AX_CR, scr = hdr->source.b[6] & AX_CR;
    hdr->cmdrsp = dcr == scr ? AX_CR_UNKNOWN : scr ? AX_RESPONSE : AX_COMMAND;
    hdr->ndigis = 0;
    hdr->nextdigi = 0;
    size_t off = 2 * AXALEN;
    if (hdr->source.b[6] & AX_E) {
        if (consumed) *consumed = int(off);
        return 2;
    }
    while (hdr->ndigis < MAXDIGIS) {
        if (in.size() - off < size_t(AXALEN)) return -1;
        ax25_addr& d = hdr->digis[hdr->ndigis++];
        std::memcpy(d.b, in.data() + off, AXALEN);
        off += AXALEN;
        if (d.b[6] & AX_REPEATED) hdr->nextdigi++;
        if (d.b[6] & AX_E) {
            if (consumed) *consumed = int(off);
            return hdr->ndigis + 2;
        }
    }
    return -1;   // an eighth digipeater, or the last one lacks the end bit
}

int ax25_header_encode(const ax25_header& hdr, std::span<uint8_t> out) {
    if (hdr.ndigis > MAXDIGIS) return -1;
    size_t need = size_t(ax25_header_size(hdr));
    if (out.size() < need) return -1;
    uint8_t* p = out.data();
    std::memcpy(p, hdr.dest.b, AXALEN);
    p[6] = uint8_t((p[6] & ~(AX_CR | AX_E)) | (hdr.cmdrsp == AX_COMMAND ? AX_CR : 0));
    p += AXALEN;
    std::memcpy(p, hdr.source.b, AXALEN);
    p[6] = uint8_t((p[6] & ~(AX_CR | AX_E)) | (hdr.cmdrsp == AX_RESPONSE ? AX_CR : 0) |
                   (hdr.ndigis == 0 ? AX_E : 0));
    p += AXALEN;
    for (int i = 0; i < hdr.ndigis; i++) {
        std::memcpy(p, hdr.digis[i].b, AXALEN);
        p[6] = uint8_t((p[6] & ~(AX_REPEATED | AX_E)) | (i < hdr.nextdigi ? AX_REPEATED : 0) |
                       (i == hdr.ndigis - 1 ? AX_E : 0));
        p += AXALEN;
    }
    return int(need);
}

pktbuf* ax25_header_put(const ax25_header* hdr, pktbuf* bp) {
    if (hdr->ndigis > MAXDIGIS) {
        pkt_free(bp);
        return nullptr;
    }
    int n = ax25_header_size(*hdr);
    bp = pkt_push(bp, unsigned(n));
    if (bp == nullptr) return nullptr;
    ax25_header_encode(*hdr, std::span<uint8_t>(bp->data, size_t(n)));
    return bp;
}

int ax25_header_get(ax25_header* hdr, pktbuf** bpp) {
    uint8_t buf[AX25_MAX_HEADER];
    unsigned have = pkt_peek(*bpp, 0, buf, sizeof buf);
    int consumed = 0;
    int r = ax25_header_decode(std::span<const uint8_t>(buf, have), hdr, &consumed);
    if (r < 0) return -1;
    pkt_pull(bpp, buf, unsigned(consumed));
    return r;
}

} // namespace drx
