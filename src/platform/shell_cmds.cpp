// "shell", "!" and "mail": programs of the host run from the console.
#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include "console/cmd.h"
#include "console/commands.h"
#include "kernel/output.h"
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

namespace {

// Whether the program can be run as execvp would find it; errno tells why not.
bool runnable(const char* path) {
    if (strchr(path, '/')) return access(path, X_OK) == 0;
    const char* dirs = getenv("PATH");
    std::string list = dirs && *dirs ? dirs : "/usr/local/bin:/usr/bin:/bin";
    int why = ENOENT;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + path;
        if (access(full.c_str(), X_OK) == 0) return true;
        if (errno != ENOENT) why = errno;
        start = end + 1;
    }
    errno = why;
    return false;
}

} // namespace

int cmd_mail(int argc, char** argv, void*) {
    char* args[CMD_MAX_ARGS + 2];
    const char* set = getenv("MAILER");
    const char* path = env_or("MAILER", "mail");
    if (!runnable(path)) {
        // Name the program: "mail: No such file or directory" alone does
        // not say that the mail program of the host is meant, nor how to
        // choose another.
        int e = errno;
        if (set && *set)
            out_printf("mail: can't run %s (from MAILER): %s\n", path, strerror(e));
        else
            out_printf("mail: can't run %s (MAILER is not set; it names the mail program): %s\n", path, strerror(e));
        return -1;
    }
    int n = 0;
    args[n++] = const_cast<char*>(path);
    for (int i = 1; i < argc && n < CMD_MAX_ARGS; i++) args[n++] = argv[i];
    args[n] = nullptr;
    return shell_out(path, args, true);
}

} // namespace drx
