// Symbolic stack traces appended to "stktrace.out", for faults that cannot
// otherwise be explained; the symbols come from the program's link map.
#pragma once
#include <cstdint>
#include <cstdio>

namespace drx {

void stack_trace_write();                   // trace of the caller
void stack_trace_write_from(uintptr_t pc);  // a fault at pc (0: the caller)

// The pieces, for tests: name the code at a link-map address.
struct map_symbol {
    uintptr_t addr = 0;
    char name[400] = {};
};
// For each of n addresses find the nearest symbol at or below it in the map
// file; returns 0, or -1 when the map cannot be read.
int map_lookup(const char* map_file, const uintptr_t* addrs, map_symbol* found, int n);

} // namespace drx
