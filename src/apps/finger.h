// The finger client ("finger" in a console session) and the finger server
// on TCP port 79.
#pragma once
#include <cstdint>

namespace drx {

int finger_client(int argc, char** argv);

// Console command "finger" and the "finger" rows of "start" and "stop".
int cmd_finger(int argc, char** argv, void* p);
int start_finger(int argc, char** argv, void* p);
int stop_finger(int argc, char** argv, void* p);

int finger_start(uint16_t port);
int finger_stop(uint16_t port);
void finger_handler(int s, void*, void*);

// The console command behind a status topic, run with its output on the
// calling process's standard output (it goes through the command table).
void finger_run_topic(int topic);

} // namespace drx
