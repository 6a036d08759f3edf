// LZW compression and decompression of a corpus (LZW_CORPUS, a file), at the
// width given by LZW_BITS (default 16), in fast mode.  bench/lzw_vs_compress.sh
// runs this beside compress(1) on the same corpus and reports the ratios.
//
// Each iteration does the work compress(1) does on the same file: the
// compressor reads the corpus from the file and writes the code stream to a
// file beside it ($LZW_CORPUS.drx); the decompressor reads that file into
// packet segments, as a socket receives them, takes the decoded characters
// one at a time, as the socket reader does, and writes them to /dev/null in
// blocks.  LZW_DUMP=file writes the code stream there once, LZW_DECODED=file
// the decoded characters, to compare builds and inputs byte for byte.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include "kernel/pktbuf.h"
#include "sockets/lzw_codec.h"
#include "support/kernel_env.h"

using namespace drx;

namespace {

constexpr unsigned IO_BLOCK = 65536;     // file reads and writes
constexpr unsigned SEGMENT = 4096;       // received segments of the code stream

std::string corpus_path() {
    static std::string path;
    if (!path.empty()) return path;
    if (const char* p = getenv("LZW_CORPUS")) {
        path = p;
        return path;
    }
    // No corpus given: a synthetic one in a temporary file.
    char tmpl[] = "/tmp/bench_lzw_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    std::string data;
    std::string line = "CQ CQ de DRX node: packet radio and TCP/IP, 1200 bd, 73\n";
    for (int i = 0; data.size() < (1u << 22); i++) data += std::to_string(i * 7919 % 100000) + " " + line;
    if (write(fd, data.data(), data.size()) != ssize_t(data.size())) abort();
    close(fd);
    path = tmpl;
    static struct remover {
        ~remover() { unlink(path.c_str()); }
    } at_exit;
    return path;
}

std::string packed_path() { return corpus_path() + ".drx"; }

int width() { return getenv("LZW_BITS") ? atoi(getenv("LZW_BITS")) : 16; }

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k <= 0) abort();
        p += k;
        n -= size_t(k);
    }
}

// File to file, as compress(1) runs; the bytes of input.
size_t compress_file(const char* from, const char* to, int bits) {
    int in = open(from, O_RDONLY);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) abort();
    static std::vector<uint8_t> ibuf(IO_BLOCK), obuf(IO_BLOCK + 64);
    lzw_state st;
    lzw_compressor_setup(&st, bits, 1);
    lzw_sink sink{obuf.data(), 0};
    lzw_write_header(&st, &sink);
    size_t total = 0;
    ssize_t n;
    while ((n = read(in, ibuf.data(), IO_BLOCK)) > 0) {
        total += size_t(n);
        unsigned done = 0;
        while (done < unsigned(n)) {
            done += lzw_encode_chars(&st, ibuf.data() + done, unsigned(n) - done, &sink, IO_BLOCK);
            if (IO_BLOCK - sink.len < 10) {
                // Complete bytes go; the one being filled moves to the front.
                write_all(out, obuf.data(), sink.len);
                obuf[0] = obuf[sink.len];
                sink.len = 0;
            }
        }
    }
    // As a socket's flush: the complete bytes go; the rest of the end code
    // would lead the next data.
    lzw_end_string(&st, &sink);
    write_all(out, obuf.data(), sink.len);
    lzw_release(&st);
    close(in);
    close(out);
    return total;
}

void BM_Compress(benchmark::State& state) {
    test::kernel_up();
    const std::string from = corpus_path(), to = packed_path();
    if (const char* dump = getenv("LZW_DUMP")) compress_file(from.c_str(), dump, width());
    size_t insize = 0;
    for (auto _ : state) insize = compress_file(from.c_str(), to.c_str(), width());
    state.SetBytesProcessed(int64_t(state.iterations() * insize));
    state.counters["input_bytes"] = double(insize);
    FILE* f = fopen(to.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    state.counters["output_bytes"] = double(ftell(f));
    fclose(f);
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

// The packed file to /dev/null; the bytes of output.  The decoded
// characters are taken in runs (by_char false: the codec's own work, as
// compress(1) writes its output buffer) or one call per character, as the
// socket reader takes them.
size_t decompress_file(const char* from, bool by_char, const char* to = "/dev/null") {
    int in = open(from, O_RDONLY);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) abort();
    static std::vector<uint8_t> obuf(IO_BLOCK);
    lzw_state st;
    lzw_decompressor_setup(&st);
    uint8_t head[2];
    if (read(in, head, 2) != 2) abort();
    st.header = head[0];
    st.maxbits = head[1];
    pktbuf* chain = nullptr;
    size_t total = 0;
    unsigned olen = 0;
    bool eof = false;
    while (!eof || chain) {
        if (!eof) {
            pktbuf* bp = pktbuf_alloc_wait(SEGMENT);
            ssize_t n = read(in, bp->data, SEGMENT);
            if (n <= 0) {
                pktbuf_free(bp);
                eof = true;
            } else {
                bp->length = uint16_t(n);
                pkt_append(&chain, bp);
            }
        }
        for (;;) {
            lzw_decode_some(&st, &chain, 2048);
            if (st.out_rd == st.out_wr) break;
            if (by_char) {
                int c;
                while ((c = lzw_take_char(&st)) >= 0) {
                    obuf[olen++] = uint8_t(c);
                    if (olen == IO_BLOCK) {
                        write_all(out, obuf.data(), olen);
                        total += olen;
                        olen = 0;
                    }
                }
            } else {
                while (unsigned k = lzw_take(&st, obuf.data() + olen, IO_BLOCK - olen)) {
                    olen += k;
                    if (olen == IO_BLOCK) {
                        write_all(out, obuf.data(), olen);
                        total += olen;
                        olen = 0;
                    }
                }
            }
        }
        if (eof) break;
    }
    write_all(out, obuf.data(), olen);
    total += olen;
    lzw_release(&st);
    while (chain) chain = pkt_free(chain);
    close(in);
    close(out);
    return total;
}

void decompress_bench(benchmark::State& state, bool by_char) {
    test::kernel_up();
    const std::string packed = packed_path();
    compress_file(corpus_path().c_str(), packed.c_str(), width());
    if (const char* check = getenv("LZW_DECODED")) decompress_file(packed.c_str(), by_char, check);
    size_t outsize = 0;
    for (auto _ : state) {
        outsize = decompress_file(packed.c_str(), by_char);
        benchmark::DoNotOptimize(outsize);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * outsize));
    state.counters["output_bytes"] = double(outsize);
}
void BM_Decompress(benchmark::State& state) { decompress_bench(state, false); }
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond);
void BM_DecompressByChar(benchmark::State& state) { decompress_bench(state, true); }
BENCHMARK(BM_DecompressByChar)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
