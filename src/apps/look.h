// "look": watch what passes through a mailbox user's connection (or any
// socket), send the user one-line messages, or break in for a chat.
#pragma once

namespace drx {

int look_session(int argc, char** argv);
int cmd_look(int argc, char** argv, void* p);   // "look <user|sock#>"

} // namespace drx
