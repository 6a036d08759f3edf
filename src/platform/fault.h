// Faults (SIGSEGV, SIGBUS, SIGFPE, abort): what the platform offers the
// stack-trace writer, and the hook that puts the terminal back.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

// Return addresses of the current call chain, innermost first.
int platform_backtrace(uintptr_t* out, int max);
// What to subtract from a run-time code address to get the address the
// link map lists (the load bias of a position-independent executable).
uintptr_t platform_load_bias();
// Null for an address of the program's own code, else the name of the
// shared library that holds it.
const char* platform_code_owner(uintptr_t addr);
// The running program's own file name (for its ".map").
const char* platform_program_path();

// Called by the fault handler before the program ends, so the operator's
// terminal is usable again.  The screen layer registers it.
void platform_set_terminal_restore(void (*fn)());

// Test hook: DRX_TEST_FAULT=segv|fpe|abort makes drx fault on purpose in a
// named function at start-up, so a test can check the trace names it;
// "trace" writes a trace without a fault and drx goes on.
void platform_fault_test_hook();
// The same once the console screen is up (DRX_TEST_FAULT=screen), to show
// that the terminal is given back.
void platform_fault_test_hook_screen();

} // namespace drx
