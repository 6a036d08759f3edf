// RFC 1035 messages: building a query and parsing a reply.  Knows nothing
// of sockets, servers or the cache, so it can be tested and fuzzed alone.
#pragma once
#include <cstdint>
#include <span>
#include "domain/domain_rr.h"

namespace drx {

constexpr unsigned DNS_MSG_MAX = 512;    // UDP messages without extensions (RFC 1035 §4.2.1)
constexpr unsigned DNS_NAME_MAX = 255;   // wire length of a name (RFC 1035 §2.3.4)
constexpr unsigned DNS_LABEL_MAX = 63;
constexpr unsigned DNS_HDR_LEN = 12;

struct dns_msg {
    uint16_t id = 0;
    uint8_t qr = 0, opcode = 0, aa = 0, tc = 0, rd = 0, ra = 0, rcode = 0;
    uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    domain_rr* questions = nullptr;
    domain_rr* answers = nullptr;
    domain_rr* authority = nullptr;
    domain_rr* additional = nullptr;
};

// Why a message was refused (for traces and tests).
enum class dns_error {
    none, short_header, truncated, bad_label, name_too_long, pointer_loop, bad_char,
    bad_rdata, no_memory
};
const char* dns_error_text(dns_error e);

// Parse a whole message.  On failure nothing is kept (the lists are freed)
// and the reason is returned.
dns_error dns_parse(std::span<const uint8_t> msg, dns_msg* out);
void dns_msg_free(dns_msg* m);            // the four lists

// A standard query with recursion desired for one question; the length, or
// -1 when the name is not a valid domain name or does not fit.
int dns_build_query(uint8_t* buf, unsigned len, uint16_t id, const char* name,
                    uint16_t type, uint16_t rclass);

// Decode the name at off into text ("a.b." form, root "."); the offset just
// past the name in the message, or -1.  Exposed for the tests.
int dns_decode_name(std::span<const uint8_t> msg, unsigned off, char* text, unsigned len,
                    dns_error* err);

// Can this byte stand in a name we keep?  Names go into the domain file's
// line format, where blanks, ";", "(" and ")" have meanings of their own.
bool dns_name_char_ok(uint8_t c);

} // namespace drx
