// The POP3 client's readers of server text: STAT and XLZW replies and the
// message lines with their dot-stuffing and "From " quoting.  A piece is
// never longer than what came in plus the one quoting character, and an end
// mark is only ever a lone dot at the start of a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/pop.h"

using namespace drx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();   // what sock_gets hands over ends at a NUL
    int count, bits, mode;
    long total;
    if (pop_parse_stat(text.c_str(), &count, &total) && count < 0) abort();
    pop_parse_xlzw(text.c_str(), &bits, &mode);
    int16_t ws, we;
    if (pop_parse_window(text.c_str(), &ws, &we) && (ws < 0 || ws > 2359 || we < 0 || we > 2459)) abort();
    std::string out;
    for (bool start : {true, false}) {
        int end = pop_message_piece(text.c_str(), start, out);
        if (end == 1 && !(start && (text == "." || text == ".\n"))) abort();
        if (end == 0 && out.size() > text.size() + 1) abort();
    }
    return 0;
}
