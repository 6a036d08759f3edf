// ARP (RFC 826) over Ethernet and AX.25: the cache, requests and answers,
// proxy answers for published entries.
#pragma once
#include <cstdint>
#include "inet/arp_hdr.h"
#include "inet/ip_addr.h"
#include "kernel/timer.h"

namespace drx {

struct iface;
struct pktbuf;

enum : uint16_t {
    ARP_NETROM = 0, ARP_ETHER = 1, ARP_EETHER = 2, ARP_AX25 = 3, ARP_PRONET = 4, ARP_CHAOS = 5,
    ARP_ARCNET = 7, ARP_APPLETALK = 8, NHWTYPES = 9
};

struct arp_hw_type {
    const char* name;
    uint16_t hwalen;
    uint16_t iptype;
    uint16_t arptype;
    uint16_t pendtime;            // seconds
    const uint8_t* bdcst;
    uint16_t rarptype;            // kept, unused
    char* (*format)(char* buf, const uint8_t* addr);
    int (*scan)(uint8_t* addr, const char* text);
};
extern const arp_hw_type arp_hw_types[NHWTYPES];

enum : uint8_t { ARP_PENDING = 0, ARP_VALID = 1 };

struct arp_entry {
    arp_entry* next = nullptr;
    arp_entry* prev = nullptr;
    timer t;
    pktbuf* pending = nullptr;
    ip_addr addr = 0;
    uint16_t hardware = 0;
    uint8_t state = ARP_PENDING;
    uint8_t pub = 0;
    uint8_t* hw_addr = nullptr;
    iface* ifp = nullptr;
};
constexpr int ARP_HASH = 7;
extern arp_entry* arp_table[ARP_HASH];

struct arp_stat {
    uint16_t recv, badtype, badlen, badaddr, inreq, replies, outreq;
};
extern arp_stat arp_stats;
extern int16_t arp_maxq;          // "Max queue"
constexpr int16_t ARP_MAX_ENTRIES_DEFAULT = 512;
extern int16_t arp_max_entries;   // "Max entries": 0 = no limit
extern int16_t arp_sort_flag;     // "ARP Sort flag"

uint8_t* arp_resolve(iface* ifp, int hardware, ip_addr target, pktbuf* dgram);
void arp_input(iface* ifp, pktbuf* bp);
arp_entry* arp_add(ip_addr addr, uint16_t hardware, const uint8_t* hw_addr, int pub, iface* ifp);
void arp_drop(arp_entry* ap);
arp_entry* arp_lookup(uint16_t hardware, ip_addr addr, const iface* ifp);
void arp_request(iface* ifp, uint16_t hardware, ip_addr target, const uint8_t* hwdest);
void arp_reset_table();

} // namespace drx
