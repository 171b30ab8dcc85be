// SPDX-License-Identifier: MIT
// The worker-thread layer: the AES_THREADS rule, the affinity mask as the default, threads that
// run and join, a start that fails as a result, and the signal mask a worker starts with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/test_hooks.h"
#include "platform/threads.h"

#if defined(_WIN32)
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/signals.h"
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

struct count_case {
    const char* env;  // null: not set
    unsigned processors;
    unsigned expected;
};

TEST(ThreadCount, EnvironmentOverridesOnlyWithAPlainCountUpTo64) {
    // clang-format off
    const count_case cases[] = {
        {nullptr, 8, 8},   {nullptr, 16, 16}, {nullptr, 15, 15}, {nullptr, 17, 16},
        {nullptr, 1, 1},   {nullptr, 0, 1},   {nullptr, 256, 16},
        {"1", 15, 1},      {"2", 15, 2},      {"64", 2, 64},     {"007", 15, 7},
        {"16", 4, 16},     {"33", 15, 33},
        // Ignored: the default applies.
        {"", 6, 6},        {"0", 6, 6},       {"00", 6, 6},      {"65", 6, 6},
        {"100", 6, 6},     {"99999999999999999999999", 6, 6},    {"-2", 6, 6},
        {"+4", 6, 6},      {" 4", 6, 6},      {"4 ", 6, 6},      {"4x", 6, 6},
        {"0x10", 6, 6},    {"four", 6, 6},    {"4.0", 6, 6},     {"", 40, 16},
    };
    // clang-format on
    for (const count_case& c : cases) {
        EXPECT_EQ(platform::choose_thread_count(c.env, c.processors), c.expected)
            << "AES_THREADS=" << (c.env != nullptr ? c.env : "(unset)") << " on " << c.processors
            << " processors";
    }
}

TEST(ThreadCount, ReadsTheEnvironmentOfThisProcess) {
    const unsigned fallback = platform::choose_thread_count(nullptr, platform::usable_processors());
    ASSERT_EQ(setenv("AES_THREADS", "3", 1), 0);
    EXPECT_EQ(platform::aes_thread_count(), 3u);
    ASSERT_EQ(setenv("AES_THREADS", "65", 1), 0);
    EXPECT_EQ(platform::aes_thread_count(), fallback);
    ASSERT_EQ(unsetenv("AES_THREADS"), 0);
    EXPECT_EQ(platform::aes_thread_count(), fallback);
    EXPECT_GE(platform::usable_processors(), 1u);
}

#if !defined(_WIN32)
// The default follows the affinity mask, not the processors the machine has.
TEST(ThreadCount, DefaultIsTheAffinityMask) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(10);
        unsetenv("AES_THREADS");
        if (platform::usable_processors() != 1) _exit(11);
        if (platform::aes_thread_count() != 1) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

void add_one(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

TEST(WorkerThread, StartsRunsAndJoins) {
    std::atomic<int> runs{0};
    std::vector<platform::worker_thread> threads(7);
    // Small stacks too: the sliced transform starts its workers with one.
    for (std::size_t i = 0; i < threads.size(); ++i) {
        ASSERT_EQ(platform::start_thread(threads[i], add_one, &runs, i % 2 == 0 ? 0 : 64 * 1024),
                  0);
    }
    for (platform::worker_thread& t : threads) {
        EXPECT_TRUE(platform::join_thread(t));
        EXPECT_EQ(t.handle, 0);
    }
    EXPECT_EQ(runs.load(), 7);
    platform::worker_thread empty;
    EXPECT_FALSE(platform::join_thread(empty));
}

// A thread that cannot be started is a result, never an abort, and its body never runs.
TEST(WorkerThread, AFailedStartIsAnErrorCode) {
    std::atomic<int> runs{0};
    platform::test_hooks.thread_start_budget = 2;
    platform::worker_thread t[3];
    EXPECT_EQ(platform::start_thread(t[0], add_one, &runs), 0);
    EXPECT_EQ(platform::start_thread(t[1], add_one, &runs), 0);
    EXPECT_NE(platform::start_thread(t[2], add_one, &runs), 0);
    EXPECT_EQ(t[2].handle, 0);
    platform::test_hooks.thread_start_budget = -1;
    EXPECT_TRUE(platform::join_thread(t[0]));
    EXPECT_TRUE(platform::join_thread(t[1]));
    EXPECT_FALSE(platform::join_thread(t[2]));
    EXPECT_EQ(runs.load(), 2);
    // A record still in use is refused.
    ASSERT_EQ(platform::start_thread(t[0], add_one, &runs), 0);
    EXPECT_NE(platform::start_thread(t[0], add_one, &runs), 0);
    EXPECT_TRUE(platform::join_thread(t[0]));
    EXPECT_EQ(runs.load(), 3);
}

#if !defined(_WIN32)
struct mask_seen {
    bool termination_blocked[4] = {};
    bool bus_blocked = true;
    bool segv_blocked = true;
};

void look_at_mask(void* arg) {
    auto* seen = static_cast<mask_seen*>(arg);
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    const int termination[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int i = 0; i < 4; ++i) seen->termination_blocked[i] = sigismember(&now, termination[i]);
    seen->bus_blocked = sigismember(&now, SIGBUS);
    seen->segv_blocked = sigismember(&now, SIGSEGV);
}

// A worker never runs a termination handler, so it starts with those signals blocked; the fault
// signals stay open, and the starting thread keeps its own mask.
TEST(WorkerThread, StartsWithTheTerminationSignalsBlocked) {
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
    ASSERT_FALSE(sigismember(&before, SIGINT));
    mask_seen seen;
    platform::worker_thread t;
    ASSERT_EQ(platform::start_thread(t, look_at_mask, &seen), 0);
    ASSERT_TRUE(platform::join_thread(t));
    for (const bool blocked : seen.termination_blocked) EXPECT_TRUE(blocked);
    EXPECT_FALSE(seen.bus_blocked);
    EXPECT_FALSE(seen.segv_blocked);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
    }
}
#endif

#if defined(_WIN32)
std::atomic<bool> stream_held{false};

// A worker inside a call on the stream, as varnix's writer is inside fwrite when Ctrl-C ends it.
void hold_stream(void* stream) {
    _lock_file(static_cast<std::FILE*>(stream));
    stream_held.store(true);
    Sleep(INFINITE);
}

// Ending with a signal beside a live thread: the process ends with the Ctrl-C status and runs
// none of the exit-time code that would meet what the stopped thread left (here the C runtime's
// flush of a stream that thread was in, which would write the buffered text).
TEST(WorkerThread, EndingWithASignalRunsNoExitCodeBesideALiveWorker) {
    const std::string path = ::testing::TempDir() + "end_with_signal.txt";
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) std::_Exit(3);
            std::fputs("left in the buffer", f);
            platform::worker_thread t;
            if (platform::start_thread(t, hold_stream, f) != 0) std::_Exit(4);
            while (!stream_held.load()) Sleep(1);
            platform::end_with_signal(SIGINT);
        },
        ::testing::ExitedWithCode(static_cast<int>(0xC000013Au)), "");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_EQ(std::ftell(f), 0L) << "the stream was flushed after the worker was stopped";
    std::fclose(f);
    std::remove(path.c_str());
}
#endif

}  // namespace
