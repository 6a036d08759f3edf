// Console commands of FTP: the server's start and stop, the client session,
// and the settings.
#include <cstdlib>
#include <cstring>

#include "console/cmd.h"
#include "console/general.h"
#include "console/session.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "sockets/socket.h"

namespace drx {

namespace {

constexpr uint16_t FTP_PORT = 21;

int port_arg(int argc, char** argv) {
    if (argc < 2) return FTP_PORT;
    return service_port(argv[1]);
}

} // namespace

const char* ftp_hostname() { return host_name ? host_name : "drx"; }

int ftp_start_cmd(int argc, char** argv, void*) {
    int port = port_arg(argc, argv);
    if (port < 0) {
        out_printf("Bad port %s\n", argv[1]);
        return 1;
    }
    if (ftp_start(uint16_t(port)) != 0) {
        out_printf("Can't start FTP server on port %d\n", port);
        return 1;
    }
    return 0;
}

int ftp_stop_cmd(int argc, char** argv, void*) {
    int port = port_arg(argc, argv);
    if (port < 0 || ftp_stop(uint16_t(port)) != 0) {
        out_printf("No FTP server on port %s\n", argc > 1 ? argv[1] : "21");
        return 1;
    }
    return 0;
}

int ftp_clzw_cmd(int argc, char** argv, void*) { return set_bool(&ftp_client_lzw, "FTP client lzw", argc, argv); }

int ftp_slzw_cmd(int argc, char** argv, void*) { return set_bool(&ftp_server_lzw, "FTP server lzw", argc, argv); }

int ftp_tdisc_cmd(int argc, char** argv, void*) {
    if (argc > 1 && (argv[1][0] < '0' || argv[1][0] > '9')) {
        out_printf("ftptdisc: a number of seconds\n");
        return 1;
    }
    return set_long(&ftp_tdisc, "FTP inactivity timeout (sec)", argc, argv);
}

int ftp_ftype_cmd(int argc, char** argv, void*) {
    return ftp_type_setting(&ftp_init_type, &ftp_init_bytesize, "Ftp initial TYPE is ", argc, argv);
}

} // namespace drx
