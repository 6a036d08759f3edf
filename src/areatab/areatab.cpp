// areatab: rebuilds the index files of the mailbox areas offline, or shows
// one index.  It writes exactly what drx writes, and takes the same area
// locks, so it is safe to run while drx delivers mail.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail/area_index.h"
#include "mail/mail_lock.h"

namespace {

using namespace drx;

const char* const help_text =
    "Options:\n"
    "<filename>   mailfile to index\n"
    "-d<rootdir>  set new root, same as 'DRX -d<dir>\n"
    "-s<filename> view index file for <filename>\n"
    "-v           verbose (show index before writing it)\n"
    "-?,-h,-H     produce this help.\n";

// Waiting this long for a busy area covers any delivery; a lock older than
// that belongs to a writer that died, which drx clears at its next start.
constexpr int LOCK_TRIES = 1000;
constexpr auto LOCK_PAUSE = std::chrono::milliseconds(10);

// Areas are independent, so a full rebuild runs on several processors.
constexpr unsigned MAX_WORKERS = 4;

// The locks held right now (one per worker), removed if the operator
// interrupts the run, so an interrupted areatab never leaves an area locked.
char held_lock[MAX_WORKERS][4096];

extern "C" void on_signal(int sig) {
    for (auto& l : held_lock)
        if (l[0]) std::remove(l);
    std::_Exit(128 + sig);
}

void append_text(void* ctx, const char* text) { static_cast<std::string*>(ctx)->append(text); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void print(void*, const char* text) { std::fputs(text, stdout); }

// Drops an extension ".txt" or ".ind" before the dots of a hierarchical name
// become levels, so "sysop.txt" and "sysop" name the same area.
std::string area_argument(std::string_view name) {
    std::string n(name);
    if (n.size() > 4) {
        std::string ext = n.substr(n.size() - 4);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".txt" || ext == ".ind") n.resize(n.size() - 4);
    }
    return area_normalise(n);
}

// Builds one area's index; its messages go to `out` (printed by the caller,
// in area order whatever order the workers finish in).
int build_one(const spool_config& cfg, const std::string& area, bool verbose, unsigned worker,
              std::string& out) {
    out += format("File: %s/%s\n", cfg.mailspool.c_str(), area.c_str());
    build_options o;
    o.verbose = verbose;
    o.show = append_text;
    o.show_ctx = &out;
    area_files files = area_locate(cfg, area);
    std::error_code ec;
    if (!std::filesystem::exists(files.txt, ec)) {
        int r = index_build(cfg, area, o);   // reports the missing area file
        out += format("Error %d occured!\n", r);
        return r;
    }
    char* held = held_lock[worker];
    // The name kept for the interrupt handler must be whole: a cut one would
    // remove somebody else's file.
    if (files.lck.size() >= sizeof held_lock[worker]) {
        out += format("Path too long - %s\n", files.lck.c_str());
        return -1;
    }
    std::snprintf(held, sizeof held_lock[worker], "%s", files.lck.c_str());
    int tries = 0;
    while (lock_take_file(files.lck) != 0) {
        if (++tries >= LOCK_TRIES) {
            held[0] = 0;
            out += format("Area %s is locked, index not rebuilt!\n", area.c_str());
            return -1;
        }
        std::this_thread::sleep_for(LOCK_PAUSE);
    }
    int r = index_build(cfg, area, o);
    lock_release_file(files.lck);
    held[0] = 0;
    if (r != 0) out += format("Error %d occured!\n", r);
    return r;
}

int show_index(const spool_config& cfg, const std::string& area) {
    std::string path = area_locate(cfg, area).ind;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::printf("Index file '%s' not found!\n", path.c_str());
        return 1;
    }
    index_header h;
    if (index_read_header(f, h) != 0) {
        std::printf("Can not read header from index file '%s'\n", path.c_str());
        std::fclose(f);
        return 1;
    }
    std::printf("%s has %d message%s:\n\n", path.c_str(), h.count, h.count == 1 ? "" : "s");
    int rc = 0;
    for (int i = 1; i <= h.count; ++i) {
        index_entry e;
        if (index_read_entry(f, e) != 0) {
            std::printf("Can not read index!\n");
            rc = 1;
            break;
        }
        std::printf("Message %d\n", i);
        index_entry_show(e, print, nullptr);
    }
    std::fclose(f);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    std::printf("AREATAB: index file creator for the drx mailbox\n");
    std::printf("Version %s\n", DRX_VERSION);

    spool_config cfg{"/spool/mail", "/spool/areas"};
    std::string show, area;
    bool verbose = false, have_area = false, have_show = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') {
            area = area_argument(a);
            have_area = true;
            continue;
        }
        char opt = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
        // "-d" and "-s" take their value attached ("-d/x") or as the next word.
        auto value = [&]() -> std::string {
            if (a[2]) return a + 2;
            return i + 1 < argc ? argv[++i] : "";
        };
        if (opt == '?' || opt == 'h') {
            std::fputs(help_text, stdout);
            return 0;
        } else if (opt == 'd') {
            std::string root = value();
            for (char& c : root) if (c == '\\') c = '/';
            if (!root.empty() && root.back() == '/') root.pop_back();
            if (!root.empty()) {
                cfg.mailspool = root + "/spool/mail";
                cfg.arealist = root + "/spool/areas";
            }
        } else if (opt == 's') {
            show = area_argument(value());
            have_show = true;
        } else if (opt == 'v') {
            verbose = true;
        } else {
            std::printf("Invalid option %s\n\n", a);
            std::fputs(help_text, stdout);
            return 1;
        }
    }
    std::fflush(stdout);
    if (have_show) return show_index(cfg, show);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (have_area) {
        std::string out;
        int r = build_one(cfg, area, verbose, 0, out);
        std::fputs(out.c_str(), stdout);
        return r == 0 ? 0 : 1;
    }

    std::vector<std::string> areas = area_list_all(cfg);
    bool found = !areas.empty(), error = false;
    std::vector<std::string> outs(areas.size());
    std::vector<int> results(areas.size());
    std::atomic<size_t> next{0};
    auto work = [&](unsigned worker) {
        for (size_t i; (i = next++) < areas.size();)
            results[i] = build_one(cfg, areas[i], verbose, worker, outs[i]);
    };
    // Verbose output is long and read as it comes: one area at a time then.
    unsigned workers = verbose ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, MAX_WORKERS);
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < workers && w < areas.size(); ++w) pool.emplace_back(work, w);
    if (workers == 1) {
        for (size_t i = 0; i < areas.size(); ++i) {
            results[i] = build_one(cfg, areas[i], verbose, 0, outs[i]);
            std::fputs(outs[i].c_str(), stdout);
        }
    } else {
        work(0);
        for (auto& t : pool) t.join();
        for (const auto& o : outs) std::fputs(o.c_str(), stdout);
    }
    for (int r : results)
        if (r != 0) error = true;
    if (error) std::printf("ERROR detected, not all index files created!\n");
    if (!found) std::printf("NO files found to index !\n");
    return error ? 1 : 0;
}
