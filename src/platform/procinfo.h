// What the program can learn about itself: its open files, its memory, a
// name for a temporary file.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

struct open_file_info {
    int fd;
    const char* path;
    long length;
    long offset;
    int access;    // 0 read, 1 write, 2 both
};
// Calls fn for every regular file the program holds open, until it returns false.
void platform_list_open_files(bool (*fn)(const open_file_info& fi, void* arg), void* arg);

// Copy n bytes from an address of this program; -1 when any of it is not mapped.
int platform_read_memory(uintptr_t addr, void* out, size_t n);

uintptr_t platform_code_base();

// Free space for files on the file system that holds path, in megabytes;
// -1 when it cannot be learnt.
long platform_disk_free_mb(const char* path);

// A fresh name for a temporary file; 0 or -1.
int platform_temp_name(char* out, size_t len);

} // namespace drx
