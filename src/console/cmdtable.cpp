// The main command table.  Matching is by prefix in this order, so the order
// decides abbreviations ("c" is connect, "d" disconnect, "st" start).
#include "apps/finger.h"
#include "apps/telnet.h"
#include "apps/hop.h"
#include "apps/look.h"
#include "apps/pop.h"
#include "apps/remote.h"
#include "apps/tip.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "ax25/ax25.h"
#include "ax25/axip.h"
#include "console/metrics.h"
#include "domain/domain.h"
#include "drivers/framing.h"
#include "drivers/iface.h"
#include "ftp/ftp.h"
#include "drivers/trace.h"
#include "mail/smtp.h"
#include "mailbox/mailbox.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

int cmd_not_available(int, char** argv, void*) {
    out_printf("%s: not available yet\n", argv[0]);
    return 1;
}

const cmd_entry main_cmds[] = {
    {""            , cmd_empty,              0, 0, nullptr},
    {"!"           , cmd_bang,               0, 0, nullptr},
    {"abort"       , ftp_abort_cmd,          0, 0, nullptr},
    {"arp"         , cmd_arp,                0, 0, nullptr},
    {"asystat"     , cmd_asystat,            0, 0, nullptr},
    {"at"          , cmd_at,                 0, 0, nullptr},
    {"attach"      , cmd_attach,             0, 2, "attach <hardware> <hw specific options>"},
    {"attended"    , cmd_attended,           0, 0, nullptr},
    {"ax25"        , cmd_ax25,               0, 0, nullptr},
    {"axip"        , cmd_axip,               0, 0, nullptr},
    {"bbs"         , mbox_bbs_cmd,        1024, 0, nullptr},
    {"connect"     , cmd_connect,         1024, 3, "connect <interface> <callsign>"},
    {"cd"          , cmd_cd,                 0, 0, nullptr},
    {"close"       , cmd_close,              0, 0, nullptr},
    {"cls"         , cmd_cls,                0, 0, nullptr},
    {"comm"        , cmd_comm,               0, 3, "comm <interface> <text-string>"},
    {"copy"        , cmd_copy,               0, 3, "copy <file> <newfile>"},
    {"disconnect"  , cmd_disconnect,         0, 0, nullptr},
    {"dir"         , cmd_dir,                0, 0, nullptr},
    {"delete"      , cmd_delete,             0, 2, "delete <file>"},
    {"detach"      , cmd_detach,             0, 2, "detach <interface>"},
    {"domain"      , cmd_domain,             0, 0, nullptr},
    {"dump"        , cmd_dump,               0, 0, nullptr},
    {"echo"        , cmd_echo,               0, 0, nullptr},
    {"eol"         , cmd_eol,                0, 0, nullptr},
    {"etherstat"   , cmd_etherstat,          0, 0, nullptr},
    {"exit"        , cmd_exit,               0, 0, nullptr},
    {"finger"      , cmd_finger,          1024, 2, "finger name@host"},
    {"fkey"        , cmd_fkey,               0, 0, nullptr},
    {"ftp"         , ftp_client_cmd,      2048, 2, "ftp <address>"},
    {"ftype"       , ftp_ftype_cmd,          0, 0, nullptr},
    {"ftpclzw"     , ftp_clzw_cmd,           0, 0, nullptr},
    {"ftpslzw"     , ftp_slzw_cmd,           0, 0, nullptr},
    {"ftptdisc"    , ftp_tdisc_cmd,          0, 0, nullptr},
    {"help"        , cmd_help,               0, 0, nullptr},
    {"history"     , cmd_history,            0, 0, nullptr},
    {"hop"         , cmd_hop,                0, 0, nullptr},
    {"hostname"    , cmd_hostname,           0, 0, nullptr},
    {"icmp"        , cmd_icmp,               0, 0, nullptr},
    {"ifconfig"    , cmd_ifconfig,           0, 0, nullptr},
    {"info"        , cmd_info,               0, 0, nullptr},
    {"index"       , cmd_index,           2048, 2, "index <mailbox>"},
    {"ip"          , cmd_ip,                 0, 0, nullptr},
    {"isat"        , cmd_isat,               0, 0, nullptr},
    {"kick"        , cmd_kick,               0, 0, nullptr},
    {"log"         , cmd_log,                0, 0, nullptr},
    {"look"        , cmd_look,            1024, 2, "look <user|sock#>"},
    {"lzw"         , cmd_lzw,                0, 2, "lzw <mode|bits|trace>"},
    {"mail"        , cmd_mail,               0, 0, nullptr},
    {"mbox"        , cmd_not_available,      0, 0, nullptr},
    {"memory"      , cmd_memory,             0, 0, nullptr},
    {"metrics"     , cmd_metrics,            0, 0, nullptr},
    {"mkdir"       , cmd_mkdir,              0, 2, "mkdir <directory>"},
    {"mode"        , cmd_mode,               0, 2, "mode <interface>"},
    {"more"        , cmd_more,               0, 2, "more <file> [searchstring]"},
    {"motd"        , cmd_motd,               0, 0, nullptr},
    {"multitask"   , cmd_multitask,          0, 0, nullptr},
    {"param"       , cmd_param,              0, 2, "param <interface>"},
    {"pause"       , cmd_pause,              0, 0, nullptr},
    {"ping"        , cmd_ping,             512, 2, "ping <hostid> [<length> [<interval> [incflag]]]"},
    {"popmail"     , cmd_popmail,            0, 0, nullptr},
    {"prompt"      , cmd_prompt,             0, 0, nullptr},
    {"ps"          , cmd_ps,                 0, 0, nullptr},
    {"pwd"         , cmd_pwd,                0, 0, nullptr},
    {"record"      , cmd_record,             0, 0, nullptr},
    {"remote"      , cmd_remote,             0, 3, "remote [-p port] [-k key] [-a kickaddr] <address> exit|reset|kick"},
    {"rename"      , cmd_rename,             0, 3, "rename <oldfile> <newfile>"},
    {"repeat"      , cmd_repeat,           512, 3, "repeat <interval> <command> [args...]"},
    {"reset"       , cmd_reset,              0, 0, nullptr},
    {"rewrite"     , cmd_rewrite,            0, 2, "rewrite <address>"},
    {"rmdir"       , cmd_rmdir,              0, 2, "rmdir <directory>"},
    {"route"       , cmd_route,              0, 0, nullptr},
    {"session"     , cmd_session,            0, 0, nullptr},
    {"shell"       , cmd_shell,              0, 0, nullptr},
    {"skick"       , cmd_skick,              0, 2, "skick <socket#>"},
    {"smtp"        , cmd_smtp,               0, 0, nullptr},
    {"socket"      , cmd_socket,             0, 0, nullptr},
    {"source"      , cmd_source,             0, 2, "source <filename>"},
    {"start"       , cmd_start,              0, 2, "start <servername>"},
    {"stop"        , cmd_stop,               0, 2, "stop <servername>"},
    {"status"      , cmd_status,             0, 0, nullptr},
    {"split"       , cmd_split,           1024, 3, "split <interface> <callsign>"},
    {"tcp"         , cmd_tcp,                0, 0, nullptr},
    {"tail"        , cmd_tail,               0, 2, "tail <filename>"},
    {"taillog"     , cmd_taillog,            0, 0, nullptr},
    {"telnet"      , cmd_telnet,          1024, 2, "telnet <address> [port]"},
    {"ttylink"     , cmd_ttylink,         1024, 2, "ttylink <address> [port]"},
    {"third-party" , cmd_third_party,        0, 0, nullptr},
    {"tip"         , cmd_tip,              256, 2, "tip <iface (asyc only!)>"},
    {"trace"       , cmd_trace,              0, 0, nullptr},
    {"strace"      , cmd_strace,             0, 0, nullptr},
    {"udp"         , cmd_udp,                0, 0, nullptr},
    {"upload"      , cmd_upload,             0, 0, nullptr},
    {"watchdog"    , cmd_watchdog,           0, 0, nullptr},
    {"write"       , cmd_write,              0, 3, "write <user|sock#> <msg>"},
    {"writeall"    , cmd_writeall,           0, 2, "writeall <msg>"},
    {"?"           , cmd_qmark,              0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "Unknown command; type \"?\" for list"},
};

} // namespace drx
