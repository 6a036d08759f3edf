#include "kernel/services.h"

namespace drx {

// All null until the services' init functions run: nothing above is built.
service_hooks services{};

} // namespace drx
