// Packet tracing: every interface can show what it sends and receives,
// decoded layer by layer, on the console or into a trace file.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace drx {

struct iface;
struct pktbuf;

// Bits of iface::trace.
enum : uint16_t {
    IF_TRACE_OUT = 0x0001, IF_TRACE_IN = 0x0010, IF_TRACE_ASCII = 0x0100, IF_TRACE_HEX = 0x0200,
    IF_TRACE_MONITOR = 0x0300, IF_TRACE_NOBC = 0x1000, IF_TRACE_RAW = 0x2000
};

extern int16_t trace_to_session;   // "strace"

// The console's side of tracing, installed by the console: an interface
// without a trace file traces to the console only while showing() (the
// designated session is shown and no shell has the terminal); write() puts
// the text there without ever waiting on a slow display.
struct trace_console_sink {
    bool (*showing)();
    void (*write)(const char* text);
};
extern trace_console_sink trace_console;

void trace_raw(iface* ifp, int direction, pktbuf* bp);
// The text trace_frame would print for a frame (heading excluded); for tests
// and for anyone who wants the decode without the output rules.
std::string trace_decode(iface* ifp, int type, std::span<const uint8_t> frame, uint16_t flags);
// Apply one flag word of the "trace" command to a trace word.
uint16_t trace_apply_keyword(uint16_t word, const char* keyword);

int cmd_trace(int argc, char** argv, void* p);    // "trace"
int cmd_strace(int argc, char** argv, void* p);   // "strace"

} // namespace drx
