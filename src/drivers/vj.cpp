#include "drivers/vj.h"

#include <cstring>

namespace drx {

namespace {

constexpr int IP_PROTO_TCP = 6;
constexpr uint8_t TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_PUSH = 0x08, TH_ACK = 0x10,
                  TH_URG = 0x20;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void wr32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

unsigned ip_hlen(const uint8_t* ip) { return unsigned(ip[0] & 0x0f) * 4; }
unsigned tcp_hlen(const uint8_t* th) { return unsigned(th[12] >> 4) * 4; }

void ip_header_checksum(uint8_t* ip) {
    unsigned n = ip_hlen(ip);
    ip[10] = ip[11] = 0;
    uint32_t sum = 0;
    for (unsigned i = 0; i + 1 < n; i += 2) sum += rd16(ip + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    wr16(ip + 10, uint16_t(~sum));
}

// A delta from 1 to 255 is one byte; 0 or anything larger is a zero byte
// and 16 bits.
void encode(uint8_t*& cp, uint32_t n) {
    if (n >= 256 || n == 0) {
        *cp++ = 0;
        *cp++ = uint8_t(n >> 8);
        *cp++ = uint8_t(n);
    } else {
        *cp++ = uint8_t(n);
    }
}

// The same, where a delta of zero cannot occur and small values are common.
void encode_nz(uint8_t*& cp, uint32_t n) {
    if (n >= 256) {
        *cp++ = 0;
        *cp++ = uint8_t(n >> 8);
        *cp++ = uint8_t(n);
    } else {
        *cp++ = uint8_t(n);
    }
}

struct reader {
    const uint8_t* p;
    unsigned left;
    bool ok = true;
    int byte() {
        if (left == 0) { ok = false; return 0; }
        left--;
        return *p++;
    }
    uint32_t delta() {
        int b = byte();
        if (b != 0) return uint32_t(b);
        int hi = byte();
        int lo = byte();
        return uint32_t(hi << 8 | lo);
    }
};

void touch(vj_state* st, int pos) {
    uint8_t id = st->order[pos];
    memmove(st->order + 1, st->order, size_t(pos));
    st->order[0] = id;
}

} // namespace

void vj_init(vj_state* st, int rx_slots, int tx_slots) {
    *st = vj_state{};
    st->rx_slots = rx_slots > VJ_SLOTS || rx_slots < 1 ? VJ_SLOTS : rx_slots;
    st->tx_slots = tx_slots > VJ_SLOTS || tx_slots < 1 ? VJ_SLOTS : tx_slots;
    // The least recently used slot is the last: connections take slots 0, 1, ...
    for (int i = 0; i < VJ_SLOTS; i++) {
        st->order[i] = uint8_t(st->tx_slots - 1 - i < 0 ? i : st->tx_slots - 1 - i);
        st->tx[i].id = st->rx[i].id = uint8_t(i);
    }
}

int vj_compress_bytes(vj_state* st, uint8_t* buf, unsigned len, unsigned* offset, unsigned* newlen,
                      bool compress_cid) {
    *offset = 0;
    *newlen = len;
    if (len < 20 || buf[9] != IP_PROTO_TCP) {
        st->sent_not_tcp++;
        return VJ_TYPE_IP;
    }
    unsigned ihl = ip_hlen(buf);
    if (ihl < 20 || len < ihl + 20) {
        st->sent_as_is++;
        return VJ_TYPE_IP;
    }
    const uint8_t* th = buf + ihl;
    unsigned hlen = ihl + tcp_hlen(th);
    // Fragments, and segments that open, close or reset a connection or
    // carry no acknowledgement, go as they are.
    if ((rd16(buf + 6) & 0x3fff) != 0 || (th[13] & (TH_SYN | TH_FIN | TH_RST)) || !(th[13] & TH_ACK) ||
        tcp_hlen(th) < 20 || hlen > VJ_MAX_HDR || hlen > len) {
        st->sent_as_is++;
        return VJ_TYPE_IP;
    }

    // Find the connection: same addresses and ports.
    int pos = -1;
    for (int i = 0; i < st->tx_slots; i++) {
        st->searches++;
        vj_slot& s = st->tx[st->order[i]];
        if (s.hlen == 0) continue;
        unsigned sihl = ip_hlen(s.hdr);
        if (memcmp(s.hdr + 12, buf + 12, 8) == 0 && memcmp(s.hdr + sihl, th, 4) == 0) {
            pos = i;
            break;
        }
    }
    bool send_uncompressed = false;
    if (pos < 0) {
        st->misses++;
        pos = st->tx_slots - 1;          // the least recently used slot
        send_uncompressed = true;
    }
    touch(st, pos);
    vj_slot& cs = st->tx[st->order[0]];

    uint8_t deltas[32];
    uint8_t* cp = deltas;
    uint8_t changes = 0;
    if (!send_uncompressed) {
        const uint8_t* oip = cs.hdr;
        const uint8_t* oth = cs.hdr + ip_hlen(oip);
        if (rd16(buf) != rd16(oip) || rd16(buf + 6) != rd16(oip + 6) || rd16(buf + 8) != rd16(oip + 8) ||
            th[12] != oth[12] || ihl != ip_hlen(oip) ||
            (ihl > 20 && memcmp(buf + 20, oip + 20, ihl - 20) != 0) ||
            (tcp_hlen(th) > 20 && memcmp(th + 20, oth + 20, tcp_hlen(th) - 20) != 0)) {
            send_uncompressed = true;
        }
        if (!send_uncompressed) {
            uint32_t d;
            if (th[13] & TH_URG) {
                encode(cp, rd16(th + 18));
                changes |= VJ_NEW_U;
            } else if (rd16(th + 18) != rd16(oth + 18)) {
                send_uncompressed = true;
            }
            if (!send_uncompressed) {
                if ((d = uint16_t(rd16(th + 14) - rd16(oth + 14))) != 0) {
                    encode_nz(cp, d);
                    changes |= VJ_NEW_W;
                }
                uint32_t dack = rd32(th + 8) - rd32(oth + 8);
                if (dack != 0) {
                    if (dack > 0xffff) send_uncompressed = true;
                    encode_nz(cp, dack);
                    changes |= VJ_NEW_A;
                }
                uint32_t dseq = rd32(th + 4) - rd32(oth + 4);
                if (dseq != 0) {
                    if (dseq > 0xffff) send_uncompressed = true;
                    encode_nz(cp, dseq);
                    changes |= VJ_NEW_S;
                }
                unsigned olddata = rd16(oip + 2) - cs.hlen;
                switch (changes) {
                case 0:
                    // Nothing changed: data after a pure ack is the normal
                    // interactive case; anything else is probably a
                    // retransmission or window probe and goes uncompressed
                    // in case the other side missed the compressed one.
                    if (rd16(buf + 2) != rd16(oip + 2) && olddata == 0) break;
                    send_uncompressed = true;
                    break;
                case VJ_SPECIAL_I:
                case VJ_SPECIAL_D:
                    send_uncompressed = true;   // these masks mean something else
                    break;
                case VJ_NEW_S | VJ_NEW_A:
                    if (dseq == dack && dseq == olddata) {
                        changes = VJ_SPECIAL_I;
                        cp = deltas;
                    }
                    break;
                case VJ_NEW_S:
                    if (dseq == olddata) {
                        changes = VJ_SPECIAL_D;
                        cp = deltas;
                    }
                    break;
                default:
                    break;
                }
                if (!send_uncompressed) {
                    uint32_t did = uint16_t(rd16(buf + 4) - rd16(oip + 4));
                    if (did != 1) {
                        encode(cp, did);
                        changes |= VJ_NEW_I;
                    }
                    if (th[13] & TH_PUSH) changes |= VJ_PUSH;
                }
            }
        }
    }

    memcpy(cs.hdr, buf, hlen);
    cs.hlen = uint16_t(hlen);
    if (send_uncompressed) {
        buf[9] = cs.id;                   // the receiver restores 6
        st->last_sent = cs.id;
        st->sent_uncompressed++;
        return VJ_TYPE_UNCOMPRESSED;
    }
    uint8_t head[40];
    uint8_t* hp = head;
    if (!compress_cid || st->last_sent != cs.id) {
        changes |= VJ_NEW_C;
        st->last_sent = cs.id;
    }
    *hp++ = changes;
    if (changes & VJ_NEW_C) *hp++ = cs.id;
    *hp++ = th[16];                        // the TCP checksum travels unchanged
    *hp++ = th[17];
    unsigned dl = unsigned(cp - deltas);
    memcpy(hp, deltas, dl);
    hp += dl;
    unsigned clen = unsigned(hp - head);
    *offset = hlen - clen;
    memcpy(buf + *offset, head, clen);
    *newlen = len - *offset;
    st->sent_compressed++;
    return VJ_TYPE_COMPRESSED;
}

int vj_uncompress_bytes(vj_state* st, const uint8_t* in, unsigned len, uint8_t* out, unsigned cap) {
    reader r{in, len};
    uint8_t changes = uint8_t(r.byte() & 0x7f);
    if (!r.ok) goto bad;
    if (changes & VJ_NEW_C) {
        int cid = r.byte();
        if (!r.ok || cid >= st->rx_slots) goto bad;
        st->toss = false;
        st->last_recv = uint8_t(cid);
    } else if (st->toss || st->last_recv == 255) {
        st->recv_tossed++;
        return 0;
    }
    {
        vj_slot& cs = st->rx[st->last_recv];
        if (cs.hlen == 0) goto bad;
        uint8_t h[VJ_MAX_HDR];
        memcpy(h, cs.hdr, cs.hlen);
        unsigned hlen = cs.hlen;
        uint8_t* th = h + ip_hlen(h);
        int hi = r.byte(), lo = r.byte();
        if (!r.ok) goto bad;
        th[16] = uint8_t(hi);
        th[17] = uint8_t(lo);
        if (changes & VJ_PUSH) th[13] |= TH_PUSH;
        else th[13] &= uint8_t(~TH_PUSH);
        unsigned olddata = rd16(h + 2) - hlen;
        switch (changes & VJ_SPECIALS) {
        case VJ_SPECIAL_I:
            wr32(th + 8, rd32(th + 8) + olddata);
            wr32(th + 4, rd32(th + 4) + olddata);
            break;
        case VJ_SPECIAL_D:
            wr32(th + 4, rd32(th + 4) + olddata);
            break;
        default:
            if (changes & VJ_NEW_U) {
                th[13] |= TH_URG;
                wr16(th + 18, uint16_t(r.delta()));
            } else {
                th[13] &= uint8_t(~TH_URG);
            }
            if (changes & VJ_NEW_W) wr16(th + 14, uint16_t(rd16(th + 14) + r.delta()));
            if (changes & VJ_NEW_A) wr32(th + 8, rd32(th + 8) + r.delta());
            if (changes & VJ_NEW_S) wr32(th + 4, rd32(th + 4) + r.delta());
            break;
        }
        if (changes & VJ_NEW_I) wr16(h + 4, uint16_t(rd16(h + 4) + r.delta()));
        else wr16(h + 4, uint16_t(rd16(h + 4) + 1));
        if (!r.ok) goto bad;
        unsigned data = r.left;
        unsigned total = hlen + data;
        if (total > cap || total > 0xffff) goto bad;
        wr16(h + 2, uint16_t(total));
        ip_header_checksum(h);
        memcpy(cs.hdr, h, hlen);
        memcpy(out, h, hlen);
        memcpy(out + hlen, r.p, data);
        st->recv_compressed++;
        return int(total);
    }
bad:
    st->recv_bad++;
    st->toss = true;
    return -1;
}

int vj_remember_bytes(vj_state* st, uint8_t* buf, unsigned len) {
    unsigned slot = len >= 20 ? buf[9] : 255;
    unsigned ihl = len >= 20 ? ip_hlen(buf) : 0;
    if (slot >= unsigned(st->rx_slots) || ihl < 20 || len < ihl + 20) {
        st->recv_bad++;
        st->toss = true;
        return -1;
    }
    unsigned hlen = ihl + tcp_hlen(buf + ihl);
    if (tcp_hlen(buf + ihl) < 20 || hlen > VJ_MAX_HDR || hlen > len) {
        st->recv_bad++;
        st->toss = true;
        return -1;
    }
    buf[9] = IP_PROTO_TCP;
    vj_slot& cs = st->rx[slot];
    memcpy(cs.hdr, buf, hlen);
    cs.hlen = uint16_t(hlen);
    st->last_recv = uint8_t(slot);
    st->toss = false;
    st->recv_uncompressed++;
    return int(len);
}

} // namespace drx
