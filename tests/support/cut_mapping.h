// SPDX-License-Identifier: MIT
// A shared mapping of a temporary file that is then cut short under it, so that any access past
// the new end raises SIGBUS: what the fault guard catches, and a fence that stops a writer at its
// first store past a point. POSIX only (Windows does not shorten a mapped file).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A file of `pages` pages, mapped shared, then cut to `keep` pages; base is null on a failure.
struct cut_mapping {
    cut_mapping(std::size_t pages, std::size_t keep) {
        page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::string path = ::testing::TempDir() + "cut_mapping_XXXXXX";
        fd = mkstemp(path.data());
        if (fd < 0) return;
        unlink(path.c_str());
        length = pages * page;
        if (ftruncate(fd, static_cast<off_t>(length)) != 0) return;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return;
        base = static_cast<std::uint8_t*>(p);
        if (ftruncate(fd, static_cast<off_t>(keep * page)) != 0) return;
    }
    ~cut_mapping() {
        if (base != nullptr) munmap(base, length);
        if (fd >= 0) close(fd);
    }
    cut_mapping(const cut_mapping&) = delete;
    cut_mapping& operator=(const cut_mapping&) = delete;

    int fd = -1;
    std::size_t page = 0;
    std::size_t length = 0;
    std::uint8_t* base = nullptr;
};
