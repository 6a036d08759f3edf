#include "access/paths.h"

namespace drx {

const path_setting_key path_setting_keys[PATH_SETTING_COUNT] = {
    {"Startup", &path_settings::Startup, "/autoexec.drx"},
    {"Userfile", &path_settings::Userfile, "/ftpusers"},
    {"Hostfile", &path_settings::Hostfile, "/net.rc"},
    {"Spoolqdir", &path_settings::Spoolqdir, "/spool"},
    {"Maillog", &path_settings::Maillog, "/spool/mail.log"},
    {"Mailspool", &path_settings::Mailspool, "/spool/mail"},
    {"Mailqdir", &path_settings::Mailqdir, "/spool/mqueue"},
    {"LogsDir", &path_settings::LogsDir, "/logs"},
    {"Mailqueue", &path_settings::Mailqueue, "/spool/mqueue/*.wrk"},
    {"Routeqdir", &path_settings::Routeqdir, "/spool/rqueue"},
    {"Alias", &path_settings::Alias, "/alias"},
    {"Dfile", &path_settings::Dfile, "/domain.txt"},
    {"Fdir", &path_settings::Fdir, "/finger"},
    {"Fdbase", &path_settings::Fdbase, "/finger/dbase.dat"},
    {"Pdbase", &path_settings::Pdbase, "/spool/names.dat"},
    {"Rewritefile", &path_settings::Rewritefile, "/spool/rewrite"},
    {"Onexit", &path_settings::Onexit, "/onexit.drx"},
    {"Ftpmotd", &path_settings::Ftpmotd, "/spool/ftpmotd.txt"},
    {"CmdsHelpdir", &path_settings::CmdsHelpdir, "/help"},
    {"Signature", &path_settings::Signature, "/spool/signatur"},
    {"Historyfile", &path_settings::Historyfile, "/spool/history"},
    {"Helpdir", &path_settings::Helpdir, "/spool/help"},
    {"Motdfile", &path_settings::Motdfile, "/spool/motd.txt"},
    {"Arealist", &path_settings::Arealist, "/spool/areas"},
    {"UDefaults", &path_settings::UDefaults, "/spool/users.dat"},
    {"UDefbak", &path_settings::UDefbak, "/spool/users.bak"},
    {"Mregfile", &path_settings::Mregfile, "/spool/mreg.txt"},
    {"Popusers", &path_settings::Popusers, "/popusers"},
};

path_settings paths;
char* root_dir = nullptr;

} // namespace drx
