// A small kernel for unit tests: the heap, the test's own code adopted as a
// process, the "killer" and "timer" processes, and loops that let the other
// processes and the timers run until a condition holds.  No console, no
// sockets.  Every call is safe to repeat from any number of test cases.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

namespace drx::test {

// Bring the kernel up once per test binary; later calls do nothing.
void kernel_up();

// Run the scheduler (other processes, timers, descriptor handlers) until
// pred(arg) is true or max_ms have passed; returns whether pred became true.
bool run_until_fn(bool (*pred)(void*), void* arg, uint32_t max_ms);

template <class F> bool run_until(F&& f, uint32_t max_ms) {
    using FT = std::remove_reference_t<F>;
    return run_until_fn([](void* a) { return bool((*static_cast<FT*>(a))()); }, &f, max_ms);
}

// Run the scheduler for ms milliseconds.
void run_for(uint32_t ms);

// Let every process that is ready now run once.
void run_ready();

} // namespace drx::test

#include <string>

namespace drx::test {

// What fn(arg) printed on the calling process's standard output: through a
// local socket pair when the socket layer is built, else from stdout.
std::string capture_output(void (*fn)(void*), void* arg);

template <class F> std::string capture(F&& f) {
    using FT = std::remove_reference_t<F>;
    return capture_output([](void* a) { (*static_cast<FT*>(a))(); }, &f);
}

} // namespace drx::test
