// Output capture and input feed through local sockets, for tests of code
// that prints with out_printf or reads its process's standard input.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace drx::test {

// While alive, the running process's standard output is one end of a local
// stream pipe; text() flushes it and returns (and consumes) what arrived.
class output_capture {
public:
    output_capture();
    ~output_capture();
    output_capture(const output_capture&) = delete;
    output_capture& operator=(const output_capture&) = delete;
    std::string text();
    int writer() const { return wr_; }
    int reader() const { return rd_; }

private:
    int saved_ = -1, wr_ = -1, rd_ = -1;
};

// While alive, the running process's standard input is one end of a local
// stream pipe; feed() writes to the other end.
class input_feed {
public:
    input_feed();
    ~input_feed();
    input_feed(const input_feed&) = delete;
    input_feed& operator=(const input_feed&) = delete;
    void feed(const std::string& bytes);   // one packet
    void close_writer();                   // the reader then sees the end
    int reader() const { return rd_; }

private:
    int saved_ = -1, wr_ = -1, rd_ = -1;
};

// Everything queued for reading on a local socket, without waiting.
std::string drain(int s);

// A temporary file holding content, positioned at its start.
FILE* file_with(const std::string& content);

// A process that reads a socket to its end beside a sender (a local stream
// holds only 2048 bytes, so a sender needs a reader running meanwhile).
// The object must live until wait() has seen the end.
class stream_reader {
public:
    explicit stream_reader(int s);
    stream_reader(const stream_reader&) = delete;
    stream_reader& operator=(const stream_reader&) = delete;
    std::string wait(uint32_t max_ms);     // what arrived, after the end or the time

private:
    static void run(int, void* self, void*);
    int s_;
    std::string data_;
    bool done_ = false;
};

} // namespace drx::test
