// SPDX-License-Identifier: MIT
// A sparse file that the disk cannot hold is refused untouched (status 2), and the refused
// reservation gives back the blocks it took: on ext4 (a loop-mounted image) the disk is as free
// afterwards as before, and the user's own data and preallocated ranges keep their blocks.
// Needs root (mount) and mkfs.ext4; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

#ifndef OSTREL_EXE
#error "OSTREL_EXE must name the ostrel executable"
#endif

namespace {

namespace fs = std::filesystem;

using extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // start, length

// The file's allocated ranges as the file system reports them, preallocated ones included.
extents allocated(const fs::path& file) {
    extents found;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return found;
    std::vector<unsigned char> buf(sizeof(struct fiemap) + 256 * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buf.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 256;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
            found.emplace_back(map->fm_extents[i].fe_logical, map->fm_extents[i].fe_length);
    }
    ::close(fd);
    return found;
}

std::uint64_t free_bytes(const fs::path& dir) {
    ::sync();
    struct statvfs info {};
    if (::statvfs(dir.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize;
}

class OstrelOnExt4 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
        if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no mkfs.ext4";
        dir_ = make_test_folder("ostrel_ext4");
        mount_ = dir_ / "mnt";
        fs::create_directories(mount_);
        const std::string image = (dir_ / "image").string();
        const std::string make = "truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" +
                                 mount_.string() + "' 2>/dev/null";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount a loop image here";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_ && std::system(("umount '" + mount_.string() + "'").c_str()) != 0) {
            std::printf("could not unmount %s\n", mount_.string().c_str());
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path dir_;
    fs::path mount_;
    bool mounted_ = false;
};

TEST_F(OstrelOnExt4, ARefusedSparseFileGivesItsSpaceBack) {
    const fs::path file = mount_ / "sparse";
    // Data at the start and in the middle, a range the user preallocated, holes elsewhere: 100
    // MiB on a disk with about 50 MiB free.
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const bytes data = random_bytes(8192, 1);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), 8192);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 50 << 20), 8192);
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 20 << 20, 1 << 20), 0);
        ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
        ::close(fd);
    }
    const bytes before = read_file(file);
    const extents blocks_before = allocated(file);
    const std::uint64_t free_before = free_bytes(mount_);
    ASSERT_LT(free_before, std::uint64_t{100} << 20);

    process_launch launch;
    launch.program = OSTREL_EXE;
    launch.args = {"-e", "-k", "pw", file.string()};
    launch.out_path = (dir_ / "out").string();
    launch.err_path = (dir_ / "err").string();
    const process_result r = run_process(launch);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Couldn't open file mapping with CreateFileMapping()\nostrel: " +
                         file.string() + ": " + std::strerror(ENOSPC) + "\n");

    EXPECT_TRUE(read_file(file) == before) << "the file was touched";
    EXPECT_EQ(allocated(file), blocks_before) << "blocks the reservation took are still taken";
    // The extent tree may keep one block of its own from the attempt; nothing of the data.
    EXPECT_LE(free_before - free_bytes(mount_), 4096u);
    write_file(mount_ / "other", random_bytes(1 << 20, 2));
    EXPECT_EQ(fs::file_size(mount_ / "other"), 1u << 20) << "the disk is still full";
}

}  // namespace
