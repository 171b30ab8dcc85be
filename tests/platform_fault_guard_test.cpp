// SPDX-License-Identifier: MIT
// The fault guard: a mapped page that another program cut off ends the guarded call with false
// instead of SIGBUS (Windows: the in-page error, or an access violation on a mapped view), on any
// number of threads at once, and work without a fault returns true.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_guard.h"
#ifdef _WIN32
#include <cstdio>

#include "platform/mapped_file.h"
#include "platform/secret_memory.h"
#endif
#ifndef _WIN32
#include "tests/support/cut_mapping.h"
#endif
#include "tests/support/sanitizer_build.h"

namespace {

#ifdef _WIN32
// The system raises EXCEPTION_IN_PAGE_ERROR when a view's page cannot be read in (its storage
// gone); raised here by hand, it takes the same way through the exception dispatcher.
void fail_to_page_in(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 0, nullptr);
    static_cast<std::atomic<int>*>(arg)->fetch_add(100);  // never reached
}

void count(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

TEST(FaultGuard, AnInPageErrorEndsTheCallInsteadOfTheProcess) {
    std::atomic<int> calls{0};
    EXPECT_FALSE(platform::run_guarded(fail_to_page_in, &calls));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(platform::run_guarded(count, &calls));
    EXPECT_EQ(calls.load(), 2);
    // Again, and on several threads at once: each leaves its own call.
    std::vector<std::thread> pool;
    std::atomic<int> faulted{0};
    for (int t = 0; t < 6; ++t) {
        pool.emplace_back([&, t] {
            std::atomic<int> mine{0};
            const bool ok = platform::run_guarded(t % 2 == 0 ? fail_to_page_in : count, &mine);
            if (!ok && mine.load() == 1) faulted.fetch_add(1);
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(faulted.load(), 3);
}

// Under wine a page of a view that the disk has no room for raises an access violation at its
// address: inside a view that map_part mapped it ends the guarded call as an in-page error does.
// Anywhere else, or once the view is released, it is a fault of the code and still kills.
void violate_at(void* address) {
    const ULONG_PTR info[2] = {1, reinterpret_cast<ULONG_PTR>(address)};
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 2, info);
}

TEST(FaultGuard, AnAccessViolationOnAMappedViewEndsTheCall) {
    const std::string path = ::testing::TempDir() + "fault_guard_view.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string page(65536, 'v');
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
    platform::mapped_file mf;
    ASSERT_TRUE(platform::open_exclusive(path.c_str(), mf));
    ASSERT_TRUE(platform::create_mapping(mf));
    platform::file_view v;
    ASSERT_TRUE(platform::map_part(mf, 0, page.size(), v));
    EXPECT_FALSE(platform::run_guarded(violate_at, v.data + 5000));
    EXPECT_FALSE(platform::run_guarded(violate_at, v.data + page.size() - 1));
    std::uint8_t* const released = v.data;
    ASSERT_TRUE(platform::unmap_part(v));
    ASSERT_TRUE(platform::close_mapping(mf));
    ASSERT_TRUE(platform::close_file(mf));
    // The file is closed first: each child runs the case again up to its own statement.
    int on_the_stack = 0;
    for (std::uint8_t* const address :
         {released + 5000, reinterpret_cast<std::uint8_t*>(&on_the_stack)}) {
        EXPECT_EXIT(
            {
                platform::make_undumpable();  // no crash dialog
                (void)platform::run_guarded(violate_at, address);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(static_cast<int>(EXCEPTION_ACCESS_VIOLATION)), "");
    }
    std::remove(path.c_str());
}
#else
struct touch_job {
    volatile std::uint8_t* bytes;
    std::size_t length;
    std::atomic<std::size_t>* reached;  // how far the body came
};

void write_every_page(void* arg) {
    auto* job = static_cast<touch_job*>(arg);
    const long page = sysconf(_SC_PAGESIZE);
    for (std::size_t i = 0; i < job->length; i += static_cast<std::size_t>(page)) {
        job->bytes[i] = static_cast<std::uint8_t>(job->bytes[i] + 1);
        job->reached->store(i + 1);
    }
}

TEST(FaultGuard, ACutMappingEndsTheCallInsteadOfTheProcess) {
    cut_mapping m(8, 3);
    ASSERT_NE(m.base, nullptr);
    std::atomic<std::size_t> reached{0};
    touch_job job{m.base, m.length, &reached};
    EXPECT_FALSE(platform::run_guarded(write_every_page, &job));
    // Pages 0..2 were written, the first access past the new end faulted.
    EXPECT_EQ(reached.load(), 2 * m.page + 1);
    // The guard is reusable, and the pages that still exist can still be written.
    touch_job inside{m.base, 3 * m.page, &reached};
    EXPECT_TRUE(platform::run_guarded(write_every_page, &inside));
    EXPECT_EQ(m.base[0], 2);
}

TEST(FaultGuard, EachThreadLeavesItsOwnCall) {
    cut_mapping m(64, 32);
    ASSERT_NE(m.base, nullptr);
    constexpr int threads = 6;
    std::atomic<int> faulted{0};
    std::atomic<int> clean{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::atomic<std::size_t> reached{0};
            // Even threads run into the cut, odd ones stay in the part that remains.
            touch_job job{m.base + (t % 2 == 0 ? 16 : 0) * m.page, 24 * m.page, &reached};
            const bool ok = platform::run_guarded(write_every_page, &job);
            (ok ? clean : faulted).fetch_add(1);
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(faulted.load(), threads / 2);
    EXPECT_EQ(clean.load(), threads / 2);
}

// The sanitizers take a real fault themselves and end the process with their report.
constexpr bool sanitized = under_address_sanitizer || under_thread_sanitizer;

// Outside a guarded call a SIGBUS goes where it went without the guard: the default action
// kills the process, a sanitizer reports it.
TEST(FaultGuard, AFaultOutsideAGuardStillKills) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cut_mapping m(4, 1);
        if (m.base == nullptr) _exit(10);
        std::atomic<std::size_t> reached{0};
        touch_job job{m.base, m.page, &reached};
        if (!platform::run_guarded(write_every_page, &job)) _exit(11);  // installs the handler
        job.length = m.length;
        write_every_page(&job);
        _exit(12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (sanitized) {
        // Its report ends the process: an exit, or SIGABRT under abort_on_error.
        EXPECT_TRUE(WIFSIGNALED(status) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 12))
            << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
    }
}

#endif

}  // namespace
