// SPDX-License-Identifier: MIT
// The child-process helper of the black-box tests; see process_runner.h.
#include "tests/support/process_runner.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/child_launcher.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool has_name(const std::string& entry, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

#ifdef _WIN32

// One argument as the C runtime's command-line parser will split it back out: quoted when it
// is empty or holds blanks or quotes; backslashes doubled only where a quote follows them.
void append_quoted(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

// The launch's texts are UTF-8, as the tools take theirs; the wide calls get them whole.
std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), units);
    return result;
}

// An inheritable handle, so the child receives it as a standard stream.
HANDLE open_inheritable(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool less_ignoring_case(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) <
               std::toupper(static_cast<unsigned char>(y));
    });
}

#endif

}  // namespace

#ifdef _WIN32

process_result run_process(const process_launch& launch) {
    process_result result;
    std::string line;
    append_quoted(line, launch.program);
    for (const std::string& arg : launch.args) {
        line += ' ';
        append_quoted(line, arg);
    }
    // The block is sorted by name, ignoring case, as the system expects of one it is handed.
    std::string block;
    if (launch.replace_environment) {
        std::vector<std::string> entries = launch.environment;
        std::sort(entries.begin(), entries.end(), less_ignoring_case);
        for (const std::string& e : entries) block.append(e).push_back('\0');
        block.push_back('\0');
    }

    const HANDLE in = open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = open_inheritable(launch.out_path, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = open_inheritable(launch.err_path, GENERIC_WRITE, CREATE_ALWAYS);
    std::wstring wide_line = wide(line);
    const std::wstring wide_dir = wide(launch.work_dir);
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        // The environment block stays in the ANSI form (no CREATE_UNICODE_ENVIRONMENT).
        if (CreateProcessW(wide(launch.program).c_str(), wide_line.data(), nullptr, nullptr, TRUE,
                           0, launch.replace_environment ? block.data() : nullptr,
                           launch.work_dir.empty() ? nullptr : wide_dir.c_str(), &si, &pi) != 0) {
            WaitForSingleObject(pi.hProcess, INFINITE);
            DWORD code = 0;
            if (GetExitCodeProcess(pi.hProcess, &code) != 0) {
                result.started = true;
                result.exited = true;
                result.status = static_cast<int>(code);
            }
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
    for (const HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    result.out = read_text(launch.out_path);
    result.err = read_text(launch.err_path);
    return result;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> entries;
    char* block = GetEnvironmentStringsA();
    if (block == nullptr) return entries;
    for (const char* p = block; *p != '\0'; p += std::char_traits<char>::length(p) + 1) {
        const std::string entry = p;
        if (!has_name(entry, names)) entries.push_back(entry);
    }
    FreeEnvironmentStringsA(block);
    return entries;
}

int exit_status_of(int code) {
    return code;
}

std::string as_console_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool from_console_text(const std::string& bytes, std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') return false;
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else {
            out += bytes[i];
        }
    }
    text = out;
    return true;
}

#else

process_result run_process(const process_launch& launch) {
    process_result result;
    std::vector<std::string> storage{launch.program};
    storage.insert(storage.end(), launch.args.begin(), launch.args.end());
    if (children_run_under_emulator() && !launch.host_program) {
        // The emulator would start and report the missing program itself; a program that
        // cannot be run is not started, as without it.
        if (::access(launch.program.c_str(), X_OK) != 0) return result;
        storage = launched(storage);
    }
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = launch.environment;
    std::vector<char*> envp;
    for (std::string& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, launch.out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, launch.err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!launch.work_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, launch.work_dir.c_str());
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                                    launch.replace_environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    int wait_status = 0;
    if (spawned == 0 && waitpid(pid, &wait_status, 0) == pid) {
        result.started = true;
        result.exited = WIFEXITED(wait_status);
        result.status = result.exited ? WEXITSTATUS(wait_status)
                                      : (WIFSIGNALED(wait_status) ? -WTERMSIG(wait_status) : -1000);
    }
    result.out = read_text(launch.out_path);
    result.err = read_text(launch.err_path);
    return result;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!has_name(*e, names)) entries.push_back(*e);
    }
    return entries;
}

int exit_status_of(int code) {
    return code & 0xFF;
}

std::string as_console_text(const std::string& text) {
    return text;
}

bool from_console_text(const std::string& bytes, std::string& text) {
    text = bytes;
    return true;
}

#endif
