// SPDX-License-Identifier: MIT
// Secret memory as the system holds it: zeroed pages of their own, locked and left out of core
// dumps where the system does that, wiped before they go back; and the process setting against
// crash dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/secret_memory.h"
#include "platform/test_hooks.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "tests/support/child_launcher.h"
#include "tests/support/vm_flags.h"
#endif

namespace {

// Every page size the tools run with is a multiple of this.
constexpr std::uintptr_t page = 4096;

struct release_seen {
    const void* p = nullptr;
    std::size_t size = 0;
    bool zero = false;
    int calls = 0;
};
release_seen released;

void watch_release(const void* p, std::size_t size) {
    ++released.calls;
    released.p = p;
    released.size = size;
    const auto* b = static_cast<const unsigned char*>(p);
    released.zero = std::all_of(b, b + size, [](unsigned char x) { return x == 0; });
}

class SecretMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        released = release_seen{};
        platform::test_hooks.secret_released = watch_release;
    }
    void TearDown() override { platform::test_hooks.secret_released = nullptr; }
};

// Whatever the size, the area starts zeroed on a page boundary, takes writes over all of it and
// whole pages of it, every byte written included, are zero when they go back.
TEST_F(SecretMemory, AreaIsZeroedOnItsOwnPagesAndWipedWholeBeforeRelease) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{page - 1},
                                std::size_t{page}, std::size_t{page + 1}, std::size_t{3 * page}}) {
        SCOPED_TRACE(n);
        released = release_seen{};
        auto* p = static_cast<unsigned char*>(platform::acquire_secret_memory(n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u);
        EXPECT_TRUE(std::all_of(p, p + n, [](unsigned char x) { return x == 0; }));
        // The rest of the last page too: nothing a wipe of n bytes alone would reach.
        const std::size_t whole = (n + page - 1) / page * page;
        std::memset(p, 0xA5, whole);
        platform::release_secret_memory(p, n);
        EXPECT_EQ(released.calls, 1);
        EXPECT_EQ(released.p, p);
        EXPECT_GE(released.size, whole);
        EXPECT_EQ(released.size % page, 0u);
        EXPECT_TRUE(released.zero);
    }
    platform::release_secret_memory(nullptr, 10);
    EXPECT_EQ(released.calls, 1) << "releasing null touched something";
}

struct record {
    std::uint8_t key[32];
    std::uint32_t words[61];
};

// The holder's record starts all zero in secret memory and goes back, wiped, when it ends.
TEST_F(SecretMemory, HolderKeepsItsRecordInSecretMemoryUntilItEnds) {
    const void* where = nullptr;
    {
        platform::secret<record> held;
        where = &*held;
        const auto* b = reinterpret_cast<const unsigned char*>(&*held);
        EXPECT_TRUE(std::all_of(b, b + sizeof(record), [](unsigned char x) { return x == 0; }));
        std::memset(held->key, 0x5C, sizeof held->key);
        held->words[60] = 0xFFFFFFFFu;
        EXPECT_EQ(released.calls, 0);
    }
    EXPECT_EQ(released.calls, 1);
    EXPECT_EQ(released.p, where);
    EXPECT_GE(released.size, sizeof(record));
    EXPECT_TRUE(released.zero);
}

#ifdef _WIN32

// The setting against error-report dumps adds to the error mode the process had, which the
// system passes on to children, and takes nothing away from it.
TEST(SecretMemoryProcess, NoErrorReportingIsAddedToTheErrorModeItFinds) {
    const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    platform::make_undumpable();
    const UINT now = SetErrorMode(before);
    EXPECT_EQ(now & SEM_NOGPFAULTERRORBOX, static_cast<UINT>(SEM_NOGPFAULTERRORBOX));
    EXPECT_EQ(now & SEM_FAILCRITICALERRORS, static_cast<UINT>(SEM_FAILCRITICALERRORS));
    EXPECT_EQ(now & SEM_NOOPENFILEERRORBOX, static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
}

#else

// While it is held the area is excluded from core dumps, and locked whenever the system lets
// this process lock a page at all.
TEST_F(SecretMemory, AreaIsLeftOutOfCoreDumpsAndLockedWhereTheSystemAllows) {
    void* p = platform::acquire_secret_memory(200);
    ASSERT_NE(p, nullptr);
    const std::string flags = vm_flags_of(p);
    const bool may_lock = may_lock_a_page();
    platform::release_secret_memory(p, 200);
    if (flags.empty()) GTEST_SKIP() << "no VmFlags in /proc/self/smaps here";
    // qemu-user answers madvise(MADV_DONTDUMP) without passing it on to the host.
    if (!children_run_under_emulator()) {
        EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
    }
    if (may_lock) {
        EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;
    }
}

#endif

}  // namespace
