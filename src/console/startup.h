// Start-up state, the event log and the exit path.
#pragma once
#include "access/paths.h"
#include "kernel/output.h"
#include <cstdint>
#include <ctime>

namespace drx {

extern time_t start_time;
extern int startup_done;
extern int shutting_down;
extern int16_t disk_logging;      // "log"
extern int16_t prompt_flag;       // "prompt"

// Command-line flags.
struct startup_options {
    int rows = 25, cols = 80;
    int swap_mode = 4;            // 4 memory, 8 temporary files
    int status_lines = 3;
    uint8_t attr_status12 = 0x5F, attr_status3 = 0x1F, attr_text = 0x07, attr_input = 0x2F;
    int no_trace = 0, bios_video = 0, verbose = 0, wait_on_error = 0;
    int keep_locks = 0, step = 0, rebuild_indexes = 0;
    const char* startup_file = nullptr;
    const char* console_socket = nullptr;   // -S: the console on a Unix socket
    const char* metrics = nullptr;          // -M: [address:]port of the metrics endpoint
};
extern startup_options opts;

// The daily log file of the day that holds `when`: LogsDir/01Jan27.
void log_file_name(char* buf, unsigned len, time_t when);
[[noreturn]] void system_exit(int reboot);
void terminate_proc(int, void*, void*);   // runs system_exit on the host's SIGTERM
void ax25_disconnect_all();
void ax25_notice_proc(int, void*, void*);   // tells of incoming links no service takes   // every AX.25 link that is up gets its DISC
int run_command_file(const char* name, int stepping);   // start-up / exit / "source"
int drx_main(int argc, char** argv);
// The command-line options (-d and -f act at once, in the order given).
void parse_options(int argc, char** argv);

} // namespace drx
