#include "platform/procinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include "platform/fault.h"

namespace drx {

void platform_list_open_files(bool (*fn)(const open_file_info& fi, void* arg), void* arg) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    int self = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == self) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        char link[64], path[1024];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n <= 0) continue;
        path[n] = 0;
        int flags = fcntl(fd, F_GETFL);
        open_file_info fi{fd, path, long(st.st_size), long(lseek(fd, 0, SEEK_CUR)),
                          (flags & O_ACCMODE) == O_RDONLY ? 0 : (flags & O_ACCMODE) == O_WRONLY ? 1 : 2};
        if (!fn(fi, arg)) break;
    }
    closedir(d);
}

int platform_read_memory(uintptr_t addr, void* out, size_t n) {
    // The kernel checks the mapping for us: an unmapped address gives an
    // error instead of a fault.
    struct iovec local{out, n}, remote{reinterpret_cast<void*>(addr), n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return got == ssize_t(n) ? 0 : -1;
}

uintptr_t platform_code_base() { return platform_load_bias(); }

int platform_temp_name(char* out, size_t len) {
    const char* dir = getenv("TMPDIR");
    snprintf(out, len, "%s/drxXXXXXX", dir && *dir ? dir : "/tmp");
    int fd = mkstemp(out);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

long platform_disk_free_mb(const char* path) {
    struct statvfs v;
    if (!path || statvfs(path, &v) != 0) return -1;
    return long((unsigned long long)v.f_bavail * v.f_frsize / (1024 * 1024));
}

} // namespace drx
