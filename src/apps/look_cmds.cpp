// "look", watching a mailbox user's connection or a socket.
#include "apps/look.h"
#include "console/commands.h"

namespace drx {

int cmd_look(int argc, char** argv, void*) { return look_session(argc, argv); }

} // namespace drx
