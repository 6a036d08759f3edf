// Test driver for the mail store's stress tests.  It stands in for drx's
// local delivery (same lock, same append path) and for drx's start-up
// recovery, so the tests can append, kill and recover from a script.
//
//   mailstore_driver append  <spool> <area> <first> <count> [bodybytes]  prints "ack N" per stored message
//   mailstore_driver recover <spool>                          start-up steps: stale indexes, stale locks
//   mailstore_driver check   <spool> <area>                   prints "ok <count>" and "id N" lines
//   mailstore_driver appendbench <spool> <area> <count>       prints microseconds per append
//   mailstore_driver bigfill <spool> <area> <count> <bodybytes> writes an area for the benchmarks
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "mail/area_index.h"
#include "mail/mail_lock.h"

using namespace drx;

namespace {

std::string message(long n, size_t body_bytes) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "From sender%ld@example.org Wed Dec 23 02:00:00 2026\n"
                  "Received: from peer.example.org by node.example.org (drx) with SMTP\n"
                  "\tid AA%ld ; Wed, 23 Dec 2026 02:00:%02ld UTC\n"
                  "From: Sender %ld <sender%ld@example.org>\n"
                  "To: area@node.example.org\n"
                  "Subject: stress message %ld\n"
                  "Message-Id: <%ld@peer.example.org>\n"
                  "\n",
                  n, n, n % 60, n, n, n, n);
    std::string m = head;
    // A body line that looks like a separator, quoted by the append path.
    m += "From the body, not a separator\n";
    while (m.size() < std::strlen(head) + body_bytes) m += "The quick brown fox jumps over the lazy dog 0123456789\n";
    m += "\n";
    return m;
}

int append(const spool_config& cfg, const char* area, long first, long count, long body) {
    build_options o;
    for (long n = first; n < first + count; ++n) {
        std::string m = message(n, static_cast<size_t>(body));
        int tries = 0;
        while (area_lock(cfg, area) != 0) {
            if (++tries > 30000) { std::fprintf(stderr, "lock never free\n"); return 1; }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int r = area_append_locked(cfg, area, m, o);
        area_unlock(cfg, area);
        if (r != 0) { std::fprintf(stderr, "append %ld failed\n", n); return 1; }
        std::printf("ack %ld\n", n);
        std::fflush(stdout);
        // Deliveries arrive one by one; the pause lets a rebuild take the lock.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return 0;
}

// Times appends through the delivery path (lock, append, unlock) with no
// pause between them; prints the mean cost of one.
int appendbench(const spool_config& cfg, const char* area, long count) {
    build_options o;
    long first = index_count(cfg, area) + 1;
    auto t0 = std::chrono::steady_clock::now();
    for (long n = first; n < first + count; ++n) {
        std::string m = message(n, 5000);
        if (area_lock(cfg, area) != 0) return 1;
        int r = area_append_locked(cfg, area, m, o);
        area_unlock(cfg, area);
        if (r != 0) return 1;
    }
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f\n", us / static_cast<double>(count));
    return index_matches_area(cfg, area) ? 0 : 1;
}

int check(const spool_config& cfg, const char* area) {
    if (!index_matches_area(cfg, area)) {
        std::printf("mismatch\n");
        return 1;
    }
    int count = index_count(cfg, area);
    std::printf("ok %d\n", count);
    FILE* f = std::fopen(area_locate(cfg, area).ind.c_str(), "rb");
    index_header h;
    if (!f || index_read_header(f, h) != 0) return 1;
    for (int i = 0; i < h.count; ++i) {
        index_entry e;
        if (index_read_entry(f, e) != 0) { std::fclose(f); return 1; }
        std::printf("id %ld\n", static_cast<long>(e.msgid));
    }
    std::fclose(f);
    return 0;
}

int bigfill(const spool_config& cfg, const char* area, long count, long body) {
    std::string path = area_locate(cfg, area).txt;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    for (long n = 1; n <= count; ++n) {
        std::string m = message(n, static_cast<size_t>(body));
        m.replace(m.find("\nFrom the body"), 1, "\n>");   // quoted, as a writer stores it
        std::fwrite(m.data(), 1, m.size(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    spool_config cfg{std::string(argv[2]) + "/spool/mail", std::string(argv[2]) + "/spool/areas"};
    std::string cmd = argv[1];
    if (cmd == "append" && (argc == 6 || argc == 7))
        return append(cfg, argv[3], std::atol(argv[4]), std::atol(argv[5]), argc == 7 ? std::atol(argv[6]) : 200);
    if (cmd == "check" && argc == 4) return check(cfg, argv[3]);
    if (cmd == "appendbench" && argc == 5) return appendbench(cfg, argv[3], std::atol(argv[4]));
    if (cmd == "bigfill" && argc == 6) return bigfill(cfg, argv[3], std::atol(argv[4]), std::atol(argv[5]));
    if (cmd == "recover" && argc == 3) {
        build_options o;
        index_rebuild_all(cfg, "", false, o);
        locks_clear_rebuild(cfg, o);
        return 0;
    }
    return 2;
}
