// The context switch, inline in the scheduler's fast path: every call level
// between the waiting code and the jump is one more return the processor
// mispredicts after a switch, so the jump is made where proc_wait was
// called.  Boost.Context's jump_fcontext is declared here by hand (C
// linkage, same layout) so that the kernel need not include Boost.
//
// What travels with the jump is the address of the switched-out process's
// context slot: the process that resumes stores the suspended context there.
#pragma once
#include "platform/kernel_glue.h"

struct drx_fcontext_transfer {
    void* fctx;
    void* data;
};
extern "C" drx_fcontext_transfer drx_jump_fcontext(void* const to, void* vp) __asm__("jump_fcontext");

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
inline void ctx_switch_inline(proc* from, void**, proc* to, void*) { ctx_switch(from, to); }
#else
inline __attribute__((always_inline)) void ctx_switch_inline(proc*, void** from_slot, proc*, void* to_ctx) {
    drx_fcontext_transfer t = drx_jump_fcontext(to_ctx, from_slot);
    *static_cast<void**>(t.data) = t.fctx;
}
#endif

} // namespace drx
