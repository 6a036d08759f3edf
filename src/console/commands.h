// Handlers of the main command table and of the "start"/"stop" server
// tables.  A subsystem that is not built yet has its rows pointing at
// cmd_not_available; when it lands, its rows point at its own handlers,
// declared in its own header.
#pragma once

namespace drx {

// The one handler of every command not built yet: answers
// "<word>: not available yet" and fails.
int cmd_not_available(int argc, char** argv, void* p);

int cmd_empty(int argc, char** argv, void* p);   // ""
int cmd_bang(int argc, char** argv, void* p);   // "!"
int cmd_arp(int argc, char** argv, void* p);   // "arp"
int cmd_asystat(int argc, char** argv, void* p);   // "asystat"
int cmd_at(int argc, char** argv, void* p);   // "at"
int cmd_attach(int argc, char** argv, void* p);   // "attach"
int cmd_attended(int argc, char** argv, void* p);   // "attended"
int cmd_connect(int argc, char** argv, void* p);   // "connect"
int cmd_cd(int argc, char** argv, void* p);   // "cd"
int cmd_close(int argc, char** argv, void* p);   // "close"
int cmd_cls(int argc, char** argv, void* p);   // "cls"
int cmd_comm(int argc, char** argv, void* p);   // "comm"
int cmd_copy(int argc, char** argv, void* p);   // "copy"
int cmd_disconnect(int argc, char** argv, void* p);   // "disconnect"
int cmd_dir(int argc, char** argv, void* p);   // "dir"
int cmd_delete(int argc, char** argv, void* p);   // "delete"
int cmd_detach(int argc, char** argv, void* p);   // "detach"
int cmd_dump(int argc, char** argv, void* p);   // "dump"
int cmd_exit(int argc, char** argv, void* p);   // "exit"
int cmd_fkey(int argc, char** argv, void* p);   // "fkey"
int cmd_help(int argc, char** argv, void* p);   // "help"
int cmd_history(int argc, char** argv, void* p);   // "history"
int cmd_hostname(int argc, char** argv, void* p);   // "hostname"
int cmd_icmp(int argc, char** argv, void* p);   // "icmp"
int cmd_ifconfig(int argc, char** argv, void* p);   // "ifconfig"
int cmd_info(int argc, char** argv, void* p);   // "info"
int cmd_index(int argc, char** argv, void* p);   // "index"
int cmd_ip(int argc, char** argv, void* p);   // "ip"
int cmd_isat(int argc, char** argv, void* p);   // "isat"
int cmd_kick(int argc, char** argv, void* p);   // "kick"
int cmd_log(int argc, char** argv, void* p);   // "log"
int cmd_mail(int argc, char** argv, void* p);   // "mail"
int cmd_memory(int argc, char** argv, void* p);   // "memory"
int cmd_mkdir(int argc, char** argv, void* p);   // "mkdir"
int cmd_mode(int argc, char** argv, void* p);   // "mode"
int cmd_more(int argc, char** argv, void* p);   // "more"
int cmd_motd(int argc, char** argv, void* p);   // "motd"
int cmd_multitask(int argc, char** argv, void* p);   // "multitask"
int cmd_pause(int argc, char** argv, void* p);   // "pause"
int cmd_ping(int argc, char** argv, void* p);   // "ping"
int cmd_prompt(int argc, char** argv, void* p);   // "prompt"
int cmd_ps(int argc, char** argv, void* p);   // "ps"
int cmd_pwd(int argc, char** argv, void* p);   // "pwd"
int cmd_record(int argc, char** argv, void* p);   // "record"
int cmd_rename(int argc, char** argv, void* p);   // "rename"
int cmd_repeat(int argc, char** argv, void* p);   // "repeat"
int cmd_reset(int argc, char** argv, void* p);   // "reset"
int cmd_rewrite(int argc, char** argv, void* p);   // "rewrite"
int cmd_rmdir(int argc, char** argv, void* p);   // "rmdir"
int cmd_route(int argc, char** argv, void* p);   // "route"
int cmd_session(int argc, char** argv, void* p);   // "session"
int cmd_shell(int argc, char** argv, void* p);   // "shell"
int cmd_skick(int argc, char** argv, void* p);   // "skick"
int cmd_socket(int argc, char** argv, void* p);   // "socket"
int cmd_source(int argc, char** argv, void* p);   // "source"
int cmd_start(int argc, char** argv, void* p);   // "start"
int cmd_stop(int argc, char** argv, void* p);   // "stop"
int cmd_status(int argc, char** argv, void* p);   // "status"
int cmd_split(int argc, char** argv, void* p);   // "split"
int cmd_tcp(int argc, char** argv, void* p);   // "tcp"
int cmd_tail(int argc, char** argv, void* p);   // "tail"
int cmd_taillog(int argc, char** argv, void* p);   // "taillog"
int cmd_third_party(int argc, char** argv, void* p);   // "third-party"
int cmd_udp(int argc, char** argv, void* p);   // "udp"
int cmd_upload(int argc, char** argv, void* p);   // "upload"
int cmd_watchdog(int argc, char** argv, void* p);   // "watchdog"
int cmd_write(int argc, char** argv, void* p);   // "write"
int cmd_writeall(int argc, char** argv, void* p);   // "writeall"
int cmd_qmark(int argc, char** argv, void* p);   // "?"

int start_ax25(int argc, char** argv, void* p);
int stop_ax25(int argc, char** argv, void* p);

} // namespace drx
