// "tip": a serial interface as a plain terminal, taken from the network
// stack while the session lasts.
#pragma once

namespace drx {

int tip_session(int argc, char** argv);
int cmd_tip(int argc, char** argv, void* p);   // "tip <iface>"

} // namespace drx
