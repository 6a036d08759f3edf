// Command aliases of the mailbox: a line a user types that equals an alias
// name is run as the alias text instead.  The operator sets them; they are
// kept in a small text file beside the user records so that a restart finds
// them again, one "NAME text" per line.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>
#include "access/paths.h"
#include "kernel/output.h"
#include "mailbox/mailbox.h"

namespace drx {

namespace {

std::vector<mbox_alias> aliases;
bool loaded = false;

bool printable(const std::string& s) {
    for (char c : s)
        if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7f) return false;
    return true;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(toupper(uint8_t(c)));
    return s;
}

// A whole line of any length, so that an overlong hand-edited line is one
// refused line and not the start of several.
bool read_line(FILE* f, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line->size() < 4096) line->push_back(char(c));
    }
    return any;
}

mbox_alias* find(const std::string& name) {
    for (mbox_alias& a : aliases)
        if (strcasecmp(a.name.c_str(), name.c_str()) == 0) return &a;
    return nullptr;
}

void put(const std::string& name, const std::string& text) {
    if (mbox_alias* a = find(name))
        a->text = text;
    else
        aliases.push_back({upper(name), text});
}

void load() {
    if (loaded) return;
    loaded = true;
    aliases.clear();
    std::string file = mbox_alias_file();
    FILE* f = file.empty() ? nullptr : fopen(file.c_str(), "r");
    if (!f) return;
    std::string line, name, text;
    int bad = 0;
    while (read_line(f, &line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (mbox_alias_parse(line, &name, &text))
            put(name, text);
        else
            bad++;
    }
    fclose(f);
    if (bad) log_event(-1, "mbox: %d unreadable line%s in %s skipped", bad, bad == 1 ? "" : "s", file.c_str());
}

// The whole list is written to a new file that replaces the old one, so a
// crash halfway leaves the previous list and never half of it.
int save() {
    std::string file = mbox_alias_file();
    if (file.empty()) return -1;
    std::string tmp = file + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return -1;
    bool ok = true;
    for (const mbox_alias& a : aliases)
        if (fprintf(f, "%s %s\n", a.name.c_str(), a.text.c_str()) < 0) ok = false;
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        remove(tmp.c_str());
        return -1;
    }
    return 0;
}

} // namespace

std::string mbox_alias_file() {
    if (!paths.UDefaults) return "";
    std::string f = paths.UDefaults;
    size_t slash = f.find_last_of('/');
    return (slash == std::string::npos ? std::string() : f.substr(0, slash + 1)) + "aliases.dat";
}

bool mbox_alias_name_ok(const std::string& name) {
    if (name.empty() || name.size() > MBOX_ALIAS_NAME_MAX || name[0] == '#') return false;
    for (char c : name)
        if (!isgraph(uint8_t(c))) return false;
    return true;
}

bool mbox_alias_parse(const std::string& line, std::string* name, std::string* text) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return false;
    *name = line.substr(0, sp);
    *text = line.substr(sp + 1);
    return mbox_alias_name_ok(*name) && !text->empty() && text->size() <= MBOX_ALIAS_TEXT_MAX && printable(*text);
}

const std::vector<mbox_alias>& mbox_aliases() {
    load();
    return aliases;
}

void mbox_aliases_forget() {
    aliases.clear();
    loaded = false;
}

int mbox_alias_set(const std::string& name, const std::string& text) {
    load();
    if (name.size() > MBOX_ALIAS_NAME_MAX || text.size() > MBOX_ALIAS_TEXT_MAX) return ALIAS_TOO_LONG;
    if (!mbox_alias_name_ok(name) || !printable(text)) return ALIAS_BAD;
    if (text.empty()) {
        for (size_t i = 0; i < aliases.size(); ++i)
            if (strcasecmp(aliases[i].name.c_str(), name.c_str()) == 0) {
                aliases.erase(aliases.begin() + long(i));
                break;
            }
    } else {
        put(name, text);
    }
    return save() == 0 ? ALIAS_OK : ALIAS_NOT_SAVED;
}

const char* mbox_alias_lookup(const char* line) {
    load();
    for (const mbox_alias& a : aliases)
        if (strcasecmp(a.name.c_str(), line) == 0) return a.text.c_str();
    return nullptr;
}

bool mbox_alias_expand(char* line, size_t size) {
    const char* text = mbox_alias_lookup(line);
    if (!text) return false;
    // Replaced once: the text is run as it is and never looked up again,
    // so aliases naming each other cannot loop.
    snprintf(line, size, "%s", text);
    return true;
}

int mbox_alias_command(int argc, char** argv, bool may_set) {
    if (argc < 2) {
        for (const mbox_alias& a : mbox_aliases()) out_printf("%s: %s\n", a.name.c_str(), a.text.c_str());
        return 0;
    }
    if (argc == 2) {
        const char* text = mbox_alias_lookup(argv[1]);
        out_puts(text ? text : "not set!");
        out_puts("\n");
        return 0;
    }
    if (!may_set) {
        out_puts("Permission denied.\n");
        return 0;
    }
    // The text may be one quoted argument or the rest of the words.
    std::string text;
    for (int i = 2; i < argc; ++i) {
        if (i > 2) text += ' ';
        text += argv[i];
    }
    switch (mbox_alias_set(argv[1], text)) {
    case ALIAS_TOO_LONG: out_puts("Alias too long!\n"); break;
    case ALIAS_BAD: out_puts("Bad alias name or text\n"); break;
    case ALIAS_NOT_SAVED: out_printf("Alias kept until restart: can't write %s\n", mbox_alias_file().c_str()); break;
    default: break;
    }
    return 0;
}

} // namespace drx
