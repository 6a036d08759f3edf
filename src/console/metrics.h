// The Prometheus endpoint of the node ("metrics", -M).
#pragma once
#include <cstddef>
#include <cstdint>

namespace drx {

int metrics_start(const char* addr, uint16_t port, char* err, size_t errlen);  // 0 or -1
int cmd_metrics(int argc, char** argv, void* p);

} // namespace drx
