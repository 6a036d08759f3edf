// Output capture and input feed through local sockets, for tests of code
// that prints with out_printf or reads its process's standard input.
#pragma once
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

} // namespace drx::test
