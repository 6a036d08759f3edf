// The context switch, inline in the scheduler: every call level between
// proc_wait and the jump is one more return the processor mispredicts after
// a switch, so the jump is made from proc_wait itself.  Boost.Context's
// jump_fcontext is declared here by hand (C linkage, same layout) so that the
// scheduler need not include Boost.
#pragma once
#include "kernel/proc.h"
#include "platform/kernel_glue.h"

extern "C" {
struct drx_fcontext_transfer {
    void* fctx;
    void* data;
};
drx_fcontext_transfer jump_fcontext(void* const to, void* vp);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRX_SWITCH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DRX_SWITCH_ASAN 1
#endif

namespace drx {

#ifdef DRX_SWITCH_ASAN
// Sanitizer builds take the annotated out-of-line switch.
inline void ctx_switch_inline(proc* from, proc* to) { ctx_switch(from, to); }
#else
inline __attribute__((always_inline)) void ctx_switch_inline(proc* from, proc* to) {
    drx_fcontext_transfer t = jump_fcontext(to->context, from);
    static_cast<proc*>(t.data)->context = t.fctx;
}
#endif

} // namespace drx
