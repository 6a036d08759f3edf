// What the mailbox tells the finger server: one user's record (when and how
// the user last came, and where the user can be reached) and the users on
// now.  Both print on the caller's standard output, which the finger server
// has pointed at its connection.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include "access/paths.h"
#include "kernel/output.h"
#include "kernel/services.h"
#include "mailbox/mailbox.h"

namespace drx {

namespace {

// The record's last word, "C" and a letter, tells how the user came.
const char* came_via(const std::string& line) {
    size_t end = line.find_last_not_of(" \t\r");
    if (end == std::string::npos || end < 1 || line[end - 1] != 'C') return "TELNET";
    if (end >= 2 && line[end - 2] != ' ' && line[end - 2] != '\t') return "TELNET";
    switch (line[end]) {
    case 'A': return "AX.25";
    case 'N': return "NETROM";
    default: return "TELNET";
    }
}

} // namespace

void mbox_user_show(const char* name) {
    const char* file = paths.UDefaults;
    FILE* f = file ? fopen(file, "r") : nullptr;
    if (!f) {
        out_puts("Can't find user data\n");
        return;
    }
    size_t n = strlen(name);
    std::string line;
    bool found = false;
    user_record r;
    int c;
    while (!found) {
        // Lines are read whole, however long a hand edit made them.
        line.clear();
        while ((c = getc(f)) != EOF && c != '\n')
            if (line.size() < 4096) line.push_back(char(c));
        if (c == EOF && line.empty()) break;
        if (n == 0 || line.size() < n || strncasecmp(line.c_str(), name, n) != 0) continue;
        if (line.size() > n && line[n] != ' ' && line[n] != '\t') continue;
        found = user_record_parse(line.c_str(), &r);
    }
    fclose(f);
    if (!found) {
        out_printf("%s never connected\n", name);
        return;
    }
    char when[32] = "?\n";
    time_t t = time_t(r.last_logout);
    if (r.last_logout == 0 || !ctime_r(&t, when)) snprintf(when, sizeof when, "%s", "never\n");
    out_printf("%s last connected via %s on %s", r.name.c_str(), came_via(line), when);
    if (!r.full_name.empty() && (!r.homebbs.empty() || !r.email.empty())) {
        out_printf("%s can be reached at:\n", r.full_name.c_str());
        if (!r.homebbs.empty()) out_printf("AX.25 BBS: %s\n", r.homebbs.c_str());
        if (!r.email.empty()) out_printf("Amprnet:  %s\n", r.email.c_str());
    }
}

namespace {

void finger_users() { mbox_users_list(false); }

} // namespace

void mbox_finger_init() {
    services.mbox_user_info = mbox_user_show;
    services.mbox_users_list = finger_users;
}

} // namespace drx
