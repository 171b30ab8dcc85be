// SPDX-License-Identifier: MIT
// The child of the command-line tests: takes its arguments through the platform layer, wipes
// the text after "-k" in each argument that starts so (and every argument after a lone "-k"), and
// reports on standard output, each item ended by a zero byte: the arguments as it now has them,
// then the command line as other programs see it (POSIX: /proc/self/cmdline, its zero bytes
// turned into blanks; Windows: the text of GetCommandLineW in UTF-8, then that of
// GetCommandLineA).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/command_line.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\0', stdout);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    platform::take_process_arguments(argc, argv);
    bool next_is_key = false;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (next_is_key) {
            platform::wipe_argument_text(arg, std::strlen(arg));
            next_is_key = false;
        } else if (std::strcmp(arg, "-k") == 0) {
            next_is_key = true;
        } else if (std::strncmp(arg, "-k", 2) == 0) {
            platform::wipe_argument_text(arg + 2, std::strlen(arg + 2));
        }
    }
    for (int i = 1; i < argc; ++i) put(argv[i]);
#ifdef _WIN32
    const wchar_t* wide = GetCommandLineW();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes > 0 ? static_cast<std::size_t>(bytes) : 0, '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), bytes, nullptr, nullptr);
    put(utf8.c_str());
    put(GetCommandLineA());
#else
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : shown) {
        if (c == '\0') c = ' ';
    }
    put(shown);
#endif
    return 0;
}
