// "lzw".
#include <cctype>
#include "console/cmd.h"
#include "console/session.h"
#include "sockets/lzw.h"
#include "sockets/socket.h"

namespace drx {

int cmd_lzw(int argc, char** argv, void*) {
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'b':
        return set_int_range(&lzw_default_bits, "LZW bits", argc - 1, argv + 1, 9, 16);
    case 'm':
        if (argc < 3) {
            out_printf("LZW mode: %s\n", lzw_default_mode ? "fast" : "compact");
        } else {
            lzw_default_mode = (argv[2][0] == 'f' || argv[2][0] == 'F') ? 1 : 0;
        }
        return 0;
    case 't':
        return set_bool(&lzw_trace, "Trace LZW compression ratios", argc - 1, argv + 1);
    case '=':
        if (argc == 3) {
            session* sp = session_find(argv[2]);
            if (sp && sp->type != SESS_FREE) lzw_init(sp->net_socket, lzw_default_bits, lzw_default_mode);
        }
        return 0;
    default:
        out_printf("Usage: lzw <mode|bits|trace> <value>\n");
        return -1;
    }
}

} // namespace drx
