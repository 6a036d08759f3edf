#include "ax25/axip_codec.h"

namespace drx {

uint16_t axip_crc(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xffff;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return uint16_t(~crc);
}

axip_decoded axip_decode(std::span<const uint8_t> d) {
    axip_decoded r;
    if (d.size() < AXIP_MIN_FRAME + AXIP_CRC_LEN) return r;
    unsigned len = unsigned(d.size()) - AXIP_CRC_LEN;
    uint16_t want = uint16_t(d[len] | d[len + 1] << 8);
    if (axip_crc(d.first(len)) != want) {
        r.verdict = axip_verdict::bad_crc;
        return r;
    }
    int consumed = 0;
    if (ax25_header_decode(d.first(len), &r.hdr, &consumed) < 0 || unsigned(consumed) >= len) {
        r.verdict = axip_verdict::bad_header;
        return r;
    }
    r.verdict = axip_verdict::ok;
    r.frame_len = len;
    return r;
}

unsigned axip_seal(uint8_t* frame, unsigned len) {
    uint16_t crc = axip_crc({frame, len});
    frame[len] = uint8_t(crc & 0xff);
    frame[len + 1] = uint8_t(crc >> 8);
    return len + AXIP_CRC_LEN;
}

const ax25_addr& axip_next_hop(const ax25_header& h) {
    return h.nextdigi < h.ndigis ? h.digis[h.nextdigi] : h.dest;
}

} // namespace drx
