// Control files of queue jobs as an operator or another program may leave
// them: parsing never fails loudly, and what it accepts writes back to a
// file that parses to the same job.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/smtp.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    smtp_job_ctl job;
    if (!smtp_job_parse(text, job)) return 0;
    if (job.host.empty() || job.rcpts.empty()) std::abort();
    for (const auto& r : job.rcpts)
        if (r.empty() || r.find('\n') != std::string::npos) std::abort();
    std::string out = smtp_job_format(job);
    smtp_job_ctl back;
    if (!smtp_job_parse(out, back)) std::abort();
    if (back.host != job.host || back.sender != job.sender || back.rcpts != job.rcpts) std::abort();
    return 0;
}
