// The link the TCP tests route 10/8 over: an interface record of their own,
// never attached, so frames sent on it go nowhere.
#include "drivers/iface.h"

namespace drx {

iface fake_link;

} // namespace drx
