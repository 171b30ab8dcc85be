// SPDX-License-Identifier: MIT
// A killed run's state copied elsewhere for a test to recover: a journal belongs to one file by
// identity, so the copy's journal is made the copy's own, as if the run had been on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "ostrel/journal.h"
#include "tests/support/test_bytes.h"

// Where a run on `file` keeps its journal beside it.
inline std::filesystem::path journal_of(const std::filesystem::path& file) {
    return std::filesystem::path(file.string() + journal_suffix);
}

// The journal at `journal` made the journal of `file`: its header given the file's inode. A copy
// is another file, whose journal a run would not take.
inline void adopt_journal(const std::filesystem::path& journal, const std::filesystem::path& file) {
    bytes b = read_file(journal);
    journal_header h;
    struct stat st {};
    ASSERT_TRUE(b.size() >= journal_header_size && decode_header(b.data(), h));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    h.inode = static_cast<std::uint64_t>(st.st_ino);
    encode_header(h, b.data());
    write_file(journal, b);
}
