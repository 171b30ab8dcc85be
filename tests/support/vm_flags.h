// SPDX-License-Identifier: MIT
// How Linux holds a mapping of this process: the VmFlags of /proc/self/smaps ("lo" locked, "dd"
// left out of core dumps).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// The VmFlags of the mapping that holds `p`, each flag between blanks (" dd lo "); empty when
// there is none (no such mapping, or a system or emulator without the line).
inline std::string vm_flags_of(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            inside = at >= start && at < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return "";
}

// Whether a page this process locks shows as locked (RLIMIT_MEMLOCK and CAP_IPC_LOCK permitting;
// AddressSanitizer answers mlock without locking anything).
inline bool may_lock_a_page() {
    const std::size_t page = 4096;
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool locked =
        ::mlock(probe, page) == 0 && vm_flags_of(probe).find(" lo ") != std::string::npos;
    ::munmap(probe, page);
    return locked;
}
