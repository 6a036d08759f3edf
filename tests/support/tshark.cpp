#include "support/tshark.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace drx::test {

bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

std::vector<std::string> tshark_fields(const std::vector<std::vector<uint8_t>>& frames, int linktype,
                                       const std::string& fields) {
    std::vector<std::string> rows;
    char path[] = "/tmp/drx-tshark-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return rows;
    FILE* f = fdopen(fd, "wb");
    uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, uint32_t(linktype)};
    fwrite(gh, 4, 6, f);
    for (auto& fr : frames) {
        uint32_t ph[4] = {0, 0, uint32_t(fr.size()), uint32_t(fr.size())};
        fwrite(ph, 4, 4, f);
        fwrite(fr.data(), 1, fr.size(), f);
    }
    fclose(f);
    std::string cmd = std::string("tshark -r ") + path + " -T fields " + fields + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, p)) rows.push_back(line);
        pclose(p);
    }
    unlink(path);
    return rows;
}

} // namespace drx::test
