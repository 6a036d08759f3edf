// Address parsers as the operator reaches them: dotted IPv4 addresses,
// callsigns, Ethernet addresses and serial-line addresses (COM base,
// device, host:port), fed through the real command handlers.  Any words
// must give an answer or an error message, never a fault; what a command
// adds is dropped again so that the tables stay small.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/cmd.h"
#include "console/commands.h"
#include "drivers/iface.h"
#include "inet/ip.h"
#include "kernel/hooks.h"
#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "platform/serial_line.h"
#include "sockets/socket.h"

using namespace drx;

namespace {

int sink(pktbuf* bp, iface*, ip_addr, int, int, int, int) { pkt_free(bp); return 0; }
iface fa;
char fa_name[] = "fa";
int out_end = -1;

void setup() {
    proc_adopt_main("fuzz");
    ip_init();
    int sv[2];
    sock_pair(SOCK_STREAM, sv);
    current_proc->output = sv[0];
    out_end = sv[1];
    static_cast<local_pipe*>(sock_lookup(out_end)->cb)->limit = 1u << 30;
    fa.name = fa_name;
    fa.addr = 0xc0000201;
    fa.mtu = 1500;
    fa.send = sink;
    fa.next = iface_list;
    iface_list = &fa;
}

void drain() {
    sock_flush(current_proc->output);
    while (sock_queued(out_end, 0) > 0) {
        pktbuf* bp = nullptr;
        if (sock_recv_pkt(out_end, &bp, 0, nullptr, nullptr) <= 0) break;
        pkt_free(bp);
    }
}

void run(const std::string& line) {
    std::string copy = line;
    cmd_parse(main_cmds, copy.data(), nullptr);
    drain();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size > 400) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (char& c : text)
        if (c == '\0' || c == '\n' || c == '\r') c = ' ';
    size_t cut = text.find(' ');
    std::string a = text.substr(0, cut), b = cut == std::string::npos ? "" : text.substr(cut + 1);

    line_address la;
    line_parse_address(text.c_str(), &la);

    switch (data[0] % 7) {
    case 0:
        run("arp add " + a + " ether " + b);
        run("arp drop " + a + " ether");
        break;
    case 1:
        run("route add " + a + " fa " + b);
        run("route drop " + a);
        break;
    case 2: run("ip address " + text); run("ip address 192.0.2.1"); break;
    case 3: run("ax25 mycall " + text); break;
    case 4: run("ax25 digipeat " + text); break;
    case 5: run("ip hport " + text); break;
    default: run("arp publish " + a + " ether " + b); run("arp drop " + a + " ether"); break;
    }
    return 0;
}
