// "shell", "!" and "mail": programs of the host run from the console.
#include <strings.h>
#include <cstring>
#include "console/cmd.h"
#include "console/commands.h"
#include "platform/platform.h"

namespace drx {

int cmd_shell(int argc, char** argv, void*) {
    char* args[CMD_MAX_ARGS + 2];
    const char* path;
    char joined[1024];
    if (argc >= 2 && strcasecmp(argv[1], "/c") != 0) {
        // "shell edit x": run that program directly with its words.
        path = argv[1];
        int n = 0;
        for (int i = 1; i < argc && n < CMD_MAX_ARGS; i++) args[n++] = argv[i];
        args[n] = nullptr;
    } else {
        path = env_or("COMSPEC", env_or("SHELL", "/bin/sh"));
        int n = 0;
        args[n++] = const_cast<char*>(path);
        if (argc >= 3) {
            // "shell /c words": the interpreter runs the words as one command.
            joined[0] = '\0';
            for (int i = 2; i < argc; i++) {
                if (i > 2) std::strncat(joined, " ", sizeof joined - std::strlen(joined) - 1);
                std::strncat(joined, argv[i], sizeof joined - std::strlen(joined) - 1);
            }
            args[n++] = const_cast<char*>("-c");
            args[n++] = joined;
        }
        args[n] = nullptr;
    }
    return shell_out(path, args, false);
}

int cmd_bang(int argc, char** argv, void* p) { return cmd_shell(argc, argv, p); }

int cmd_mail(int argc, char** argv, void*) {
    char* args[CMD_MAX_ARGS + 2];
    const char* path = env_or("MAILER", "mail");
    int n = 0;
    args[n++] = const_cast<char*>(path);
    for (int i = 1; i < argc && n < CMD_MAX_ARGS; i++) args[n++] = argv[i];
    args[n] = nullptr;
    return shell_out(path, args, true);
}

} // namespace drx
