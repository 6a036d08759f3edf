// areatab: rebuilds the index files of the mailbox areas offline, or shows
// one index.  It writes exactly what drx writes, and takes the same area
// locks, so it is safe to run while drx delivers mail.
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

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

// The lock held right now, removed if the operator interrupts the run so an
// interrupted areatab never leaves an area locked.
char held_lock[4096];

extern "C" void on_signal(int sig) {
    if (held_lock[0]) std::remove(held_lock);
    std::_Exit(128 + sig);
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

int build_one(const spool_config& cfg, const std::string& area, bool verbose) {
    std::printf("File: %s/%s\n", cfg.mailspool.c_str(), area.c_str());
    std::fflush(stdout);
    build_options o;
    o.verbose = verbose;
    o.show = print;
    area_files files = area_locate(cfg, area);
    std::error_code ec;
    if (!std::filesystem::exists(files.txt, ec)) {
        int r = index_build(cfg, area, o);   // reports the missing area file
        std::printf("Error %d occured!\n", r);
        return r;
    }
    std::snprintf(held_lock, sizeof held_lock, "%s", files.lck.c_str());
    int tries = 0;
    while (lock_take_file(files.lck) != 0) {
        if (++tries >= LOCK_TRIES) {
            held_lock[0] = 0;
            std::printf("Area %s is locked, index not rebuilt!\n", area.c_str());
            return -1;
        }
        std::this_thread::sleep_for(LOCK_PAUSE);
    }
    int r = index_build(cfg, area, o);
    lock_release_file(files.lck);
    held_lock[0] = 0;
    if (r != 0) std::printf("Error %d occured!\n", r);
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
    if (have_area) return build_one(cfg, area, verbose) == 0 ? 0 : 1;

    bool found = false, error = false;
    for (const std::string& name : area_list_all(cfg)) {
        found = true;
        if (build_one(cfg, name, verbose) != 0) error = true;
    }
    if (error) std::printf("ERROR detected, not all index files created!\n");
    if (!found) std::printf("NO files found to index !\n");
    return error ? 1 : 0;
}
