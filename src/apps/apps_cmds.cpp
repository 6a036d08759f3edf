// Console commands of the interactive clients and small servers: "telnet",
// "ttylink", "bbs", "echo", "eol", "finger", and their "start"/"stop" rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/finger.h"
#include "apps/finger_proto.h"
#include "apps/telnet.h"
#include "console/cmd.h"
#include "console/commands.h"
#include "kernel/proc.h"
#include "sockets/socket.h"

namespace drx {

int cmd_telnet(int argc, char** argv, void*) { return telnet_client(argc, argv, 0); }
int cmd_ttylink(int argc, char** argv, void*) { return telnet_client(argc, argv, 1); }
int cmd_bbs(int argc, char** argv, void*) { return telnet_client(argc, argv, 2); }
int cmd_finger(int argc, char** argv, void*) { return finger_client(argc, argv); }

int cmd_echo(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf(telnet_accept_echo ? "Accept\n" : "Refuse\n");
        return 0;
    }
    switch (argv[1][0]) {
    case 'a': telnet_accept_echo = 1; return 0;
    case 'r': telnet_accept_echo = 0; return 0;
    default: return -1;
    }
}

int cmd_eol(int argc, char** argv, void*) {
    if (argc < 2) {
        out_printf(telnet_eol_null ? "null\n" : "standard\n");
        return 0;
    }
    switch (argv[1][0]) {
    case 'n': telnet_eol_null = 1; return 0;
    case 's': telnet_eol_null = 0; return 0;
    default: out_printf("Usage: %s [standard|null]\n", argv[0]); return -1;
    }
}

namespace {

// The optional port of "start"/"stop": a number or a service name.
int server_port(int argc, char** argv, uint16_t dflt) {
    if (argc < 2) return dflt;
    int p = service_port(argv[1]);
    if (p <= 0) out_printf("Invalid port %s\n", argv[1]);
    return p;
}

int start_server(int argc, char** argv, uint16_t dflt, int (*start)(uint16_t)) {
    int port = server_port(argc, argv, dflt);
    if (port <= 0) return 1;
    if (start(uint16_t(port)) < 0) {
        out_printf("%s: can't listen on port %d\n", argv[0], port);
        return 1;
    }
    return 0;
}

int stop_server(int argc, char** argv, uint16_t dflt, int (*stop)(uint16_t)) {
    int port = server_port(argc, argv, dflt);
    if (port <= 0) return 1;
    if (stop(uint16_t(port)) < 0) {
        out_printf("%s: no server on port %d\n", argv[0], port);
        return 1;
    }
    return 0;
}

} // namespace

int start_ttylink(int argc, char** argv, void*) { return start_server(argc, argv, 87, ttylink_start); }
int stop_ttylink(int argc, char** argv, void*) { return stop_server(argc, argv, 87, ttylink_stop); }
int start_finger(int argc, char** argv, void*) { return start_server(argc, argv, FINGER_PORT, finger_start); }
int stop_finger(int argc, char** argv, void*) { return stop_server(argc, argv, FINGER_PORT, finger_stop); }

void finger_run_topic(int topic) {
    if (topic < 0 || topic >= finger_topic_count) return;
    char line[64];
    snprintf(line, sizeof line, "%s", finger_topics[topic].command);
    cmd_parse(main_cmds, line, nullptr);
}

} // namespace drx
