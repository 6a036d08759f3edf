// The configurable file and directory names and the root directory every
// name a user types is confined to.  Start-up sets them; the services read
// them, which is why they live below the services and not in the console.
#pragma once

namespace drx {

// The 28 configurable file and directory names, in the order of the table.
struct path_settings {
    char* Startup; char* Userfile; char* Hostfile; char* Spoolqdir; char* Maillog;
    char* Mailspool; char* Mailqdir; char* LogsDir; char* Mailqueue; char* Routeqdir;
    char* Alias; char* Dfile; char* Fdir; char* Fdbase; char* Pdbase; char* Rewritefile;
    char* Onexit; char* Ftpmotd; char* CmdsHelpdir; char* Signature; char* Historyfile;
    char* Helpdir; char* Motdfile; char* Arealist; char* UDefaults; char* UDefbak;
    char* Mregfile; char* Popusers;
};
extern path_settings paths;
constexpr int PATH_SETTING_COUNT = 28;
struct path_setting_key { const char* key; char* path_settings::*field; const char* default_value; };
extern const path_setting_key path_setting_keys[PATH_SETTING_COUNT];

extern char* root_dir;            // "/" unless -d

} // namespace drx
