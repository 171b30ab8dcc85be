// Helpers shared by the argument library's tests: capturing a standard stream and reading a
// golden file.
#pragma once

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

// Redirects a standard stream (std::cerr, std::cout) into a string for the capture's lifetime.
class StreamCapture {
  public:
    explicit StreamCapture(std::ostream& stream)
        : stream_(stream), saved_(stream.rdbuf(buf_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(saved_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buf_.str(); }

  private:
    std::ostream& stream_;
    std::ostringstream buf_;
    std::streambuf* saved_;
};

inline std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/golden/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
