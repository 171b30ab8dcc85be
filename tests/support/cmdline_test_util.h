// SPDX-License-Identifier: MIT
// Helpers shared by the argument library's tests: capturing a standard stream, reading a golden
// file, and the sample program those files show.
#pragma once

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"

using namespace ostrelargs;  // the argument library under test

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

// The sample program "tool" of the golden files: a switch, an option with a required value and
// a positional file name, under a description. A fixture derives from it to use the members by
// name.
struct sample_tool {
    CmdArgSwitch encrypt{'e', "encrypt", "encrypt the file instead of decrypting it.", 0};
    CmdArgText key{'k', "key", "String",
                   "the key text; only its first 32 characters are used, and the same text "
                   "must be given again to decrypt the file.",
                   FORM_VAL_NEEDED};
    CmdArgText input{"input-file", "file to process.", FORM_POSITIONAL | FORM_VAL_NEEDED};
    CmdLine cmd{"tool", &encrypt, &key, &input, nullptr};

    sample_tool() { cmd.description = "Transforms the named file in place."; }
    sample_tool(const sample_tool&) = delete;
    sample_tool& operator=(const sample_tool&) = delete;
};
