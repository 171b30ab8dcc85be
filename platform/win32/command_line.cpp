// SPDX-License-Identifier: MIT
// Win32 side of the process's arguments: read from the UTF-16 command line and kept in UTF-8;
// argument text overwritten in the system's copies of the command line too; key bytes in the
// ANSI code page.
#include "platform/command_line.h"

// windows.h first: shellapi.h needs its definitions.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/secure_wipe.h"
#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

namespace {

// The arguments handed out by take_process_arguments: one block, for the whole process.
char* argument_block = nullptr;
std::size_t argument_block_size = 0;

bool in_our_arguments(const char* text) {
    const auto at = reinterpret_cast<std::uintptr_t>(text);
    const auto start = reinterpret_cast<std::uintptr_t>(argument_block);
    return argument_block != nullptr && at >= start && at < start + argument_block_size;
}

// Where the program name of a raw command line ends: at the closing quote of a quoted name, else
// at the first blank, as CommandLineToArgvW reads it.
template <typename Char>
std::size_t program_name_end(const Char* line, std::size_t length) {
    std::size_t i = 0;
    if (length > 0 && line[0] == Char('"')) {
        for (i = 1; i < length && line[i] != Char('"'); ++i) {
        }
        return i < length ? i + 1 : length;
    }
    while (i < length && line[i] != Char(' ') && line[i] != Char('\t')) ++i;
    return i;
}

// Blanks every occurrence of `part` after the program name; where there is none (or `part` is
// empty), everything after the program name. Blanks rather than zeros, so that the rest of the
// line still shows.
template <typename Char>
void blank_in_line(Char* line, const std::basic_string<Char>& part) {
    if (line == nullptr) return;
    std::size_t length = 0;
    while (line[length] != Char(0)) ++length;
    const std::size_t from = program_name_end(line, length);
    bool found = false;
    for (std::size_t i = from; !part.empty() && i + part.size() <= length; ++i) {
        if (std::char_traits<Char>::compare(line + i, part.data(), part.size()) != 0) continue;
        for (std::size_t j = 0; j < part.size(); ++j) line[i + j] = Char(' ');
        found = true;
        i += part.size() - 1;
    }
    if (found) return;
    for (std::size_t i = from; i < length; ++i) line[i] = Char(' ');
}

void wipe_wide(std::wstring& text) {
    secure_wipe(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

}  // namespace

void take_process_arguments(int& argc, char**& argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return;
    if (count < 1) {
        LocalFree(wide);
        return;
    }
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(count));
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t units = std::wcslen(wide[i]);
        texts.push_back(utf8_from_wide(wide[i], units));
        size += texts.back().size() + 1;
        // The system's split copy holds a key as well; ours replaces it.
        secure_wipe(wide[i], units * sizeof(wchar_t));
    }
    LocalFree(wide);

    // One block of text and the pointer array behind it, never freed: argv lives as long as the
    // process, as the runtime's own does.
    argument_block = new char[size];
    argument_block_size = size;
    char** pointers = new char*[static_cast<std::size_t>(count) + 1];
    char* at = argument_block;
    for (int i = 0; i < count; ++i) {
        std::string& text = texts[static_cast<std::size_t>(i)];
        std::memcpy(at, text.c_str(), text.size() + 1);
        pointers[i] = at;
        at += text.size() + 1;
        secure_wipe(text.data(), text.size());
    }
    pointers[count] = nullptr;

    // The runtime's ANSI arguments hold the same text, the key among it; nothing reads them now.
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        secure_wipe(argv[i], std::strlen(argv[i]));
    }
    argc = count;
    argv = pointers;
}

void wipe_argument_text(char* text, std::size_t length) {
    if (text == nullptr || length == 0) return;
    if (in_our_arguments(text)) {
        const std::string part(text, length);
        std::wstring wide = wide_from_utf8(part.c_str());
        blank_in_line(GetCommandLineW(), wide);
        // The ANSI copy holds the text as the code page writes it, a '?' for what it cannot.
        const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                              nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            std::string ansi(static_cast<std::size_t>(bytes), '\0');
            WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(),
                                bytes, nullptr, nullptr);
            blank_in_line(GetCommandLineA(), ansi);
            secure_wipe(ansi.data(), ansi.size());
        } else {
            blank_in_line(GetCommandLineA(), std::string());
        }
        wipe_wide(wide);
        secure_wipe(const_cast<char*>(part.data()), part.size());
    }
    secure_wipe(text, length);
}

bool key_bytes_of(const char* text, secret_text& bytes) {
    bytes.clear();
    if (text == nullptr || *text == '\0') return true;
    const std::size_t length = std::strlen(text);
    // A system whose ANSI code page is UTF-8 takes the text as it is.
    if (GetACP() == CP_UTF8) {
        if (!bytes.reserve(length)) return false;
        std::memcpy(bytes.data(), text, length);
        bytes.resize_within(length);
        return true;
    }
    const int n = static_cast<int>(length);
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, n, nullptr, 0);
    if (units <= 0) return false;
    secret_string<wchar_t> wide;
    if (!wide.reserve(static_cast<std::size_t>(units))) return false;
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, n, wide.data(), units);
    wide.resize_within(static_cast<std::size_t>(units));
    // No best fit: a character the code page lacks must count as missing, not become a lookalike.
    BOOL used_default = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr,
                                         0, nullptr, &used_default);
    bool exact = size > 0 && used_default == FALSE && bytes.reserve(static_cast<std::size_t>(size));
    if (exact) {
        used_default = FALSE;
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, bytes.data(), size,
                            nullptr, &used_default);
        bytes.resize_within(static_cast<std::size_t>(size));
        exact = used_default == FALSE;
    }
    if (!exact) bytes.clear();
    return exact;
}

const char* each_file_loop() {
    return "for %f in (*.txt) do ...";
}

}  // namespace varnix_ostrel::platform
