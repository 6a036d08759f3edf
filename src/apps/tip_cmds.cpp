// "tip", a serial interface as a terminal.
#include "apps/tip.h"
#include "console/commands.h"

namespace drx {

int cmd_tip(int argc, char** argv, void*) { return tip_session(argc, argv); }

} // namespace drx
