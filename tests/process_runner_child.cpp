// SPDX-License-Identifier: MIT
// The child of the process-runner tests: reports what it was started with on standard output
// (each argument, then the working directory and RUNNER_PROBE, each ended by a zero byte) and
// exits with the status given as its first argument.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\0', stdout);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The bytes as they are: no line feed may become CR LF on the way.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    for (int i = 2; i < argc; ++i) put(argv[i]);
    put(std::filesystem::current_path().string());
    const char* probe = std::getenv("RUNNER_PROBE");
    put(probe == nullptr ? "(unset)" : probe);
    std::fputs("to stderr\n", stderr);
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
