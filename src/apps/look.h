// "look": watch what passes through a mailbox user's connection (or any
// socket), send the user one-line messages, or break in for a chat.
#pragma once

namespace drx {

struct proc;

// A mailbox user as look sees one: the connection's socket, the process
// that serves the user (held during a chat) and the user's name.
struct look_user {
    int socket = -1;
    proc* process = nullptr;
    const char* name = nullptr;
};

// Finds the mailbox user whose name (case ignored) or socket number is the
// argument; false when there is none.  Null until the mailbox fills it.
extern bool (*look_find_user)(const char* arg, look_user* out);

int look_session(int argc, char** argv);
int cmd_look(int argc, char** argv, void* p);   // "look <user|sock#>"

} // namespace drx
