#include "support/sock_capture.h"

#include "kernel/pktbuf.h"
#include "kernel/proc.h"
#include "sockets/socket.h"
#include "support/kernel_env.h"

namespace drx::test {

std::string drain(int s) {
    std::string out;
    while (sock_queued(s, 0) > 0) {
        pktbuf* bp = nullptr;
        if (sock_recv_pkt(s, &bp, 0, nullptr, nullptr) <= 0) break;
        for (pktbuf* seg = bp; seg; seg = seg->next) out.append(reinterpret_cast<char*>(seg->data), seg->length);
        pkt_free(bp);
    }
    return out;
}

FILE* file_with(const std::string& content) {
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    return f;
}

stream_reader::stream_reader(int s) : s_(s) { proc_create("reader", 1024, run, 0, this, nullptr, 0); }

void stream_reader::run(int, void* self, void*) {
    auto* r = static_cast<stream_reader*>(self);
    pktbuf* bp = nullptr;
    int n;
    while ((n = sock_recv_pkt(r->s_, &bp, 0, nullptr, nullptr)) > 0) {
        std::string chunk(size_t(n), '\0');    // on the heap: the process stack is small
        unsigned got = pkt_to_bytes(bp, chunk.data(), unsigned(n));
        r->data_.append(chunk, 0, got);
        bp = nullptr;
    }
    r->done_ = true;
}

std::string stream_reader::wait(uint32_t max_ms) {
    run_until([&] { return done_; }, max_ms);
    return data_;
}

output_capture::output_capture() {
    kernel_up();
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) == 0) {
        wr_ = sv[0];
        rd_ = sv[1];
        // Plenty of room: a test must never block on its own capture.
        static_cast<local_pipe*>(sock_lookup(rd_)->cb)->limit = 1u << 30;
    }
    saved_ = current_proc->output;
    current_proc->output = wr_;
}

output_capture::~output_capture() {
    current_proc->output = saved_;
    sock_close(wr_);
    sock_close(rd_);
}

std::string output_capture::text() {
    sock_flush(wr_);
    return drain(rd_);
}

input_feed::input_feed() {
    kernel_up();
    int sv[2];
    if (sock_pair(SOCK_STREAM, sv) == 0) {
        wr_ = sv[0];
        rd_ = sv[1];
    }
    saved_ = current_proc->input;
    current_proc->input = rd_;
}

input_feed::~input_feed() {
    current_proc->input = saved_;
    if (wr_ >= 0) sock_close(wr_);
    sock_close(rd_);
}

void input_feed::feed(const std::string& bytes) {
    if (bytes.empty()) return;
    sock_send_pkt(wr_, pkt_from_bytes(bytes.data(), unsigned(bytes.size())), 0, nullptr, 0);
}

void input_feed::close_writer() {
    sock_close(wr_);
    wr_ = -1;
}

} // namespace drx::test
