// Host names typed in commands.  Numeric addresses are read directly; names
// are looked up among the few hosts this node knows by itself, then by the
// domain resolver (cache, domain file, servers) in the asking process.
#include <strings.h>
#include "inet/ip_addr.h"
#include "kernel/hooks.h"
#include "kernel/services.h"

namespace drx {

struct known_host { const char* name; ip_addr addr; };
static constexpr known_host known_hosts[] = {
    {"localhost", 0x7f000001},
    {"loopback", 0x7f000001},
};

ip_addr resolve(const char* name) {
    if (!name || !*name) return 0;
    if (inet_valid(name)) return inet_aton(name);
    for (const auto& h : known_hosts)
        if (strcasecmp(h.name, name) == 0) return h.addr;
    return services.resolve ? services.resolve(name) : 0;
}

} // namespace drx
