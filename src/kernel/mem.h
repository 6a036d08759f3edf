// The system heap: first-fit allocator on a region reserved at start, with
// statistics for "memory", waiting allocations and garbage collection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

namespace drx {

extern int32_t mem_threshold;     // bytes; below it layers are asked to release memory
extern uint16_t min_alloc;
extern uint16_t min_heap_shell;
extern int16_t mem_debug;
extern int16_t ibuf_count;
extern uint16_t ibuf_size;

void* mem_alloc(size_t n);                 // null for 0 or when memory is exhausted
void* mem_calloc(size_t count, size_t size);
void* mem_alloc_wait(size_t n);            // waits for memory; never null for n > 0
void* mem_calloc_wait(size_t count, size_t size);
void mem_free(void* p);                    // null ignored; invalid pointers reported
uint32_t mem_available();                  // free heap bytes plus the region not yet taken
void mem_status_log();
char* mem_strdup(const char* s);           // copy on the heap (null for null)

// Records owned by the kernel heap: typed helpers.
// Records live on the kernel heap: zeroed memory, then the record's own
// initialisers.  Release with mem_delete.
template <class T> T* mem_new() {
    void* m = mem_calloc(1, sizeof(T));
    return m ? new (m) T() : nullptr;
}
template <class T> T* mem_new_wait() { return new (mem_calloc_wait(1, sizeof(T))) T(); }
template <class T> void mem_delete(T* p) {
    if (p) { p->~T(); mem_free(p); }
}

void gcollect_proc(int, void*, void*);     // the "gcollect" process
// Below the threshold the "gcollect" process asks the layers to release
// memory, in the order they registered; red: below half of it.
void mem_on_pressure(void (*fn)(int red));
// Called every half second by "gcollect" when set (the console's status
// lines); while it returns false the process wakes once a second.
extern bool (*mem_half_second)();

// Added: statistics and walks for "memory" and for tests.
struct mem_stats_t {
    uint32_t heap_size, avail_units, morecores, allocs, frees, reallocs, fails, invalid;
    uint32_t yellow, red, intoff_alloc, intoff_free;
    uint32_t sizes[16];                    // requests by highest set bit of the size
};
const mem_stats_t& mem_stats();
void mem_status_print();                   // the status lines on the calling process's output
void mem_free_blocks(bool (*fn)(uintptr_t addr, uint32_t bytes, void* arg), void* arg);
// The blocks in use, in address order: fn(data address, usable bytes).
void mem_used_blocks(bool (*fn)(uintptr_t addr, uint32_t bytes, void* arg), void* arg);
// Give back the highest free block if it ends the heap, and the pages above
// the top to the system ("gcollect" calls it every second).
void mem_trim_top();
uintptr_t mem_heap_end();                  // address just past the highest block taken

} // namespace drx
