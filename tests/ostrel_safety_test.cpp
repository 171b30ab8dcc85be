// SPDX-License-Identifier: MIT
// Ostrel when the run is disturbed: signals while half done (put back, end with the signal), a
// signal after the last block, nohup, the file cut short by another process while mapped, views
// that fail part way, a file system without fallocate, and a flush that fails. A forked child
// runs the command with the seams that pause it; mmap and fallocate are interposed at link time
// (-Wl,--wrap).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/command.h"
#include "ostrel/mapped_transform.h"
#include "ostrel/test_hooks.h"
#include "platform/mapped_file.h"
#include "platform/signals.h"
#include "tests/support/command_call.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/posix_child.h"
#include "tests/support/progress_shown.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;

const char* const as_it_was = "Interrupted: every block was put back, the file is as it was\n";
const char* const done_line = "Interrupted after the last block: the file is done\n";
const char* const changed_line =
    "The file was changed by another program during the run and is now partly transformed\n";
const char* const journal_line =
    "The crash journal could not be written: every block was put back, the file is as it was\n";
const char* const not_restored_line =
    "Stopped, and the blocks could not all be put back: the file is now partly transformed\n";
const char* const message_mapping = "Couldn't open file mapping with CreateFileMapping()\n";
// The reason line after it for a file with holes where no space can be reserved.
std::string holes_refused(const fs::path& p) {
    return "ostrel: " + p.string() +
           ": the file has holes, and this file system cannot reserve "
           "their space\n";
}
const char* const message_view = "Couldn't map view of file with MapViewOfFile()\n";
const char* const message_unmap = "Could not unmap view of file.";

constexpr std::uint64_t slice = 4096;
constexpr std::uint64_t window = 3 * slice;
constexpr std::uint64_t step = 1024;
// Four windows and a tail: 12 slices of 4 steps, then the tail step.
constexpr std::size_t test_length = 4 * window + 5;

// ---- interposed calls ----

// mmap: the n-th call from arming on fails (fail_only) or every call from the n-th on.
std::atomic<int> mmap_countdown{0};  // 0: not armed
bool mmap_fail_only = false;

// fallocate: fails with EOPNOTSUPP while set, as on ext3.
bool fallocate_unsupported = false;

// The file views mapped, newest last, so that a test can reach a page of the file in the view
// that holds it.
struct mapped_range {
    std::uint8_t* base;
    off_t offset;
    std::size_t length;
};
std::vector<mapped_range> views_mapped;
void (*view_mapped_hook)() = nullptr;  // called after each view is recorded

}  // namespace

extern "C" void* __real_mmap(void* addr, std::size_t length, int prot, int flags, int fd,
                             off_t offset);
extern "C" void* __wrap_mmap(void* addr, std::size_t length, int prot, int flags, int fd,
                             off_t offset) {
    // Only views of the file count, not the anonymous pages the run keeps its key in.
    const int n = (flags & MAP_ANONYMOUS) != 0 ? 0 : mmap_countdown.load();
    if (n > 0) {
        if (n == 1) {
            if (mmap_fail_only) mmap_countdown.store(0);
            errno = ENOMEM;
            return MAP_FAILED;
        }
        mmap_countdown.store(n - 1);
    }
    void* const p = __real_mmap(addr, length, prot, flags, fd, offset);
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) == 0 && (flags & MAP_FIXED) == 0) {
        views_mapped.push_back({static_cast<std::uint8_t*>(p), offset, length});
        if (view_mapped_hook != nullptr) view_mapped_hook();
    }
    return p;
}

extern "C" int __real_fallocate(int fd, int mode, off_t offset, off_t len);
extern "C" int __wrap_fallocate(int fd, int mode, off_t offset, off_t len) {
    if (fallocate_unsupported) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_fallocate(fd, mode, offset, len);
}

namespace {

// ---- the pausing seam, in the child ----

enum class pause_mode { none, wait_for_signal, wait_for_go };

int notify_fd = -1;  // the child writes one byte here when it pauses
int go_fd = -1;      // and, in wait_for_go, reads one byte from here to go on
int pause_at_step = 0;
pause_mode pause_how = pause_mode::none;
std::atomic<int> steps_done{0};

void pause_here() {
    const char c = 'p';
    (void)!::write(notify_fd, &c, 1);
    if (pause_how == pause_mode::wait_for_go) {
        char any;
        (void)!::read(go_fd, &any, 1);
        return;
    }
    // Bounded, so a signal that never comes fails the test instead of hanging it.
    for (int i = 0; i < 10000 && !platform::stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void pause_after_step(std::uint64_t) {
    if (steps_done.fetch_add(1) + 1 == pause_at_step) pause_here();
}

void pause_after_last_block() {
    if (pause_at_step < 0) pause_here();
}

struct child_run {
    pid_t pid = -1;
    int notify = -1;  // the parent's ends
    int go = -1;
};

class OstrelSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("ostrel_safety");
        file_ = dir_ / "f";
        err_ = dir_ / "stderr.txt";
    }
    void TearDown() override {
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        mmap_countdown.store(0);
        fallocate_unsupported = false;
        ostrel_test_hooks.flush_file = platform::sync_file;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void small_sizes() {
        ostrel_test_hooks.mapped_transform.slice_bytes = slice;
        ostrel_test_hooks.mapped_transform.window_bytes = window;
        ostrel_test_hooks.mapped_transform.step_bytes = step;
        ostrel_test_hooks.mapped_transform.parallel_from = 1;
    }

    // Forks a child that runs ostrel on `args` with `threads` AES threads and the small sizes,
    // pausing after step `at` (at < 0: after the last block) as `how` says. Its standard error
    // goes to err_. `ignore_hup`: the child starts with SIGHUP ignored, as under nohup.
    child_run start(const std::vector<std::string>& args, const char* threads, int at,
                    pause_mode how, bool ignore_hup = false) {
        child_run c;
        int notify[2];
        int go[2];
        if (::pipe(notify) != 0 || ::pipe(go) != 0) return c;
        const std::string err_path = err_.string();
        c.pid = ::fork();
        if (c.pid == 0) {
            ::close(notify[0]);
            ::close(go[1]);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            const struct rlimit no_core {};  // SIGQUIT's default would leave a core file
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (ignore_hup) ::signal(SIGHUP, SIG_IGN);
            ::setenv("AES_THREADS", threads, 1);
            notify_fd = notify[1];
            go_fd = go[0];
            pause_at_step = at;
            pause_how = how;
            small_sizes();
            ostrel_test_hooks.mapped_transform.after_step = pause_after_step;
            ostrel_test_hooks.mapped_transform.after_last_block = pause_after_last_block;
            std::vector<std::string> storage{"ostrel"};
            storage.insert(storage.end(), args.begin(), args.end());
            std::vector<char*> argv = writable_argv(storage);
            const int code = run_ostrel(static_cast<int>(storage.size()), argv.data());
            ::_exit(code);
        }
        ::close(notify[1]);
        ::close(go[0]);
        c.notify = notify[0];
        c.go = go[1];
        return c;
    }

    // Waits until the child pauses; false when it ended first.
    static bool paused(const child_run& c) {
        char any;
        return ::read(c.notify, &any, 1) == 1;
    }

    static void go_on(const child_run& c) {
        const char any = 'g';
        (void)!::write(c.go, &any, 1);
    }

    // The child's wait status (-1 when it had to be killed after 30 s).
    static int finish(child_run& c) {
        int status = -1;
        if (!wait_child(c.pid, std::chrono::seconds(30), status)) {
            kill_child(c.pid);
            status = -1;
        }
        ::close(c.notify);
        ::close(c.go);
        return status;
    }

    // The child's standard error, without the line that qemu-user adds when a signal's default
    // action kills the emulated process ("qemu: uncaught target signal 3 (Quit) - core dumped").
    std::string err_text() const {
        const bytes e = read_file(err_);
        const std::string all(e.begin(), e.end());
        std::string ours;
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find('\n', at);
            end = end == std::string::npos ? all.size() : end + 1;
            if (all.compare(at, 6, "qemu: ") != 0) ours += all.substr(at, end - at);
            at = end;
        }
        return ours;
    }

    // run_ostrel in this process with the small sizes, its standard error captured.
    static int in_process(const std::vector<std::string>& args, std::string& err) {
        small_sizes();
        std::vector<std::string> storage{"ostrel"};
        storage.insert(storage.end(), args.begin(), args.end());
        return call_capturing(standard_stream::err, run_ostrel, storage, err);
    }

    fs::path dir_;
    fs::path file_;
    fs::path err_;
};

bool killed_by(int status, int sig) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

struct interrupt_case {
    int sig;
    const char* threads;
    int at;  // the step after which the run pauses for the signal
    bool encrypt;
};

// A signal half way must not leave the file half transformed: every transformed block is put
// back, in every window done so far, and the process ends with the signal.
TEST_F(OstrelSafety, ASignalWhileHalfDonePutsEveryBlockBack) {
    // clang-format off
    const interrupt_case cases[] = {
        {SIGINT,  "1", 6,  true},   // in the first window
        {SIGTERM, "3", 30, true},   // in the third: two windows to put back
        {SIGHUP,  "7", 45, false},  // in the last window, decrypting
        {SIGQUIT, "2", 1,  true},   // after the very first step
        // Every other signal whose default ends a process, those of the fault group as another
        // process sends them.
        {SIGUSR1, "3", 12, true},   {SIGUSR2,   "1", 20, false}, {SIGALRM, "2", 8,  true},
        {SIGPIPE, "4", 30, false},  {SIGXCPU,   "1", 6,  true},  {SIGVTALRM, "3", 45, true},
        {SIGPROF, "2", 14, false},
#ifdef SIGPWR
        {SIGPWR, "1", 3, true},
#endif
#ifdef SIGSTKFLT
        {SIGSTKFLT, "3", 9, false},
#endif
        {SIGABRT, "2", 25, true},   {SIGSEGV,   "3", 30, true},  {SIGBUS,  "1", 12, false},
        {SIGILL,  "4", 40, true},   {SIGFPE,    "2", 5,  true},  {SIGTRAP, "3", 18, false},
        {SIGSYS,  "1", 33, true},
    };
    // clang-format on
    const bytes plain = random_bytes(test_length, 21);
    for (const interrupt_case& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig) + ", AES_THREADS=" + c.threads);
        // qemu-user takes a fault signal that reaches its process from outside as a fault of the
        // code it emulates, whatever sent it: those rows say nothing there (the native leg has
        // them).
        const bool fault_signal = c.sig == SIGABRT || c.sig == SIGSEGV || c.sig == SIGBUS ||
                                  c.sig == SIGILL || c.sig == SIGFPE || c.sig == SIGTRAP ||
                                  c.sig == SIGSYS;
        if (fault_signal && children_run_under_emulator()) continue;
        write_file(file_, plain);
        std::vector<std::string> args{"-k", "interrupted", file_.string()};
        if (c.encrypt) args.insert(args.begin(), "-e");
        child_run child = start(args, c.threads, c.at, pause_mode::wait_for_signal);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(paused(child));
        // Half done indeed: some blocks are transformed at this point.
        EXPECT_FALSE(read_file(file_) == plain);
        ASSERT_EQ(::kill(child.pid, c.sig), 0);
        const int status = finish(child);
        EXPECT_TRUE(killed_by(status, c.sig)) << "wait status " << status;
        EXPECT_TRUE(read_file(file_) == plain) << "the file was not put back";
        EXPECT_EQ(err_text(), as_it_was);
    }
}

// A signal that comes after the last block lets the run complete; the process still ends with it.
// A run slowed to about two seconds on a terminal of its own: what the terminal showed, with
// SIGINT sent once the progress line has appeared when `interrupt` is set.
std::string shown_on_terminal(const fs::path& file, bool interrupt) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::setenv("TERM", "xterm", 1);
        ::unsetenv("NO_PROGRESS");
        ::setenv("AES_THREADS", "1", 1);
        ostrel_test_hooks.mapped_transform.slice_bytes = slice;
        ostrel_test_hooks.mapped_transform.window_bytes = window;
        ostrel_test_hooks.mapped_transform.step_bytes = step;
        ostrel_test_hooks.mapped_transform.parallel_from = 1;
        ostrel_test_hooks.mapped_transform.after_step = [](std::uint64_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        };
        std::vector<std::string> storage{"ostrel", "-e", "-k", "pw", file.string()};
        std::vector<char*> argv = writable_argv(storage);
        ::_exit(run_ostrel(static_cast<int>(storage.size()), argv.data()));
    }
    std::string seen;
    if (pid < 0) return seen;
    bool sent = false;
    char buf[512];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (interrupt && !sent && seen.find("ostrel: ") != std::string::npos) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return seen;
}

// On a terminal a long run shows how far it has come and erases the line before it ends (and
// before any message); a put-back after Ctrl-C shows itself too.
TEST_F(OstrelSafety, ProgressOnATerminalForTheRunAndThePutBack) {
    const bytes plain = random_bytes(test_length, 31);
    write_file(file_, plain);
    std::string shown = shown_on_terminal(file_, false);
    EXPECT_NE(shown.find("ostrel: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("% "), std::string::npos) << shown;
    EXPECT_TRUE(ends_with_the_line_erased(shown)) << shown;
    EXPECT_TRUE(read_file(file_) == oracle_stealing_encrypt(padded_key("pw"), plain));

    write_file(file_, plain);
    shown = shown_on_terminal(file_, true);
    EXPECT_NE(shown.find("putting back"), std::string::npos) << shown;
    const std::string message = "Interrupted: every block was put back, the file is as it was\r\n";
    const std::size_t at = shown.find(message);
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.size(), at + message.size()) << "something after the message";
    EXPECT_TRUE(ends_with_the_line_erased(shown.substr(0, at))) << "the line before the message";
    EXPECT_TRUE(read_file(file_) == plain);
}

TEST_F(OstrelSafety, ASignalAfterTheLastBlockLetsTheRunComplete) {
    const std::string key = "completed";
    const bytes plain = random_bytes(test_length, 22);
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        write_file(file_, plain);
        child_run child =
            start({"-e", "-k", key, file_.string()}, threads, -1, pause_mode::wait_for_signal);
        ASSERT_TRUE(paused(child));
        ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
        const int status = finish(child);
        EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
        EXPECT_TRUE(read_file(file_) == oracle_stealing_encrypt(padded_key(key), plain));
        EXPECT_EQ(err_text(), done_line);
    }
}

// Under nohup a hangup changes nothing; without it, the same hangup cancels.
TEST_F(OstrelSafety, NohupKeepsTheRunGoing) {
    const std::string key = "nohup";
    const bytes plain = random_bytes(test_length, 23);
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGHUP ignored" : "SIGHUP default");
        write_file(file_, plain);
        // One thread: the paused thread is the one that gets the signal, before it reads "go".
        child_run child =
            start({"-e", "-k", key, file_.string()}, "1", 10, pause_mode::wait_for_go, ignored);
        ASSERT_TRUE(paused(child));
        ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
        go_on(child);
        const int status = finish(child);
        if (ignored) {
            EXPECT_TRUE(exited_with(status, 0)) << status;
            EXPECT_TRUE(read_file(file_) == oracle_stealing_encrypt(padded_key(key), plain));
            EXPECT_EQ(err_text(), "");
        } else {
            EXPECT_TRUE(killed_by(status, SIGHUP)) << status;
            EXPECT_TRUE(read_file(file_) == plain);
            EXPECT_EQ(err_text(), as_it_was);
        }
    }
}

// The file cut short by another program while mapped must not kill the run with SIGBUS,
// silently: the workers stop, one line says so, and the status is 6.
TEST_F(OstrelSafety, AFileCutShortUnderTheRunIsCodeSix) {
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        write_file(file_, random_bytes(test_length, 24));
        child_run child =
            start({"-e", "-k", "cut", file_.string()}, threads, 6, pause_mode::wait_for_go);
        ASSERT_TRUE(paused(child));
        // Another process (this one) cuts the file to one slice while the view is mapped.
        ASSERT_EQ(::truncate(file_.c_str(), slice), 0);
        go_on(child);
        const int status = finish(child);
        EXPECT_TRUE(exited_with(status, 6)) << status;
        EXPECT_EQ(err_text(), changed_line);
        // The journal stays for the next run: the file is partly transformed.
        const fs::path journal = fs::path(file_.string() + ".ostrel-journal");
        EXPECT_TRUE(fs::exists(journal));
        fs::remove(journal);
    }
}

// A view that fails part way: the blocks done so far go back and the code is 3, as for a first
// view that fails; when putting back needs views that fail too, code 7 says so. A view
// that fails gives the system's reason in the line after the message. A zone whose sync view
// fails is a failed sync: the run stops there, code 7, with the journal, which the next run
// (views working again) recovers from to a whole state.
TEST_F(OstrelSafety, AViewThatFailsPartWayPutsTheBlocksBack) {
    const bytes plain = random_bytes(test_length, 25);
    struct view_case {
        int nth;  // the mmap call that fails
        bool only;
        int code;
        std::string message;
        bool as_it_was;
    };
    // The message, then the reason of the view refused (the first, where the put-back needs
    // views that are refused too).
    const std::string view_refused =
        message_view + ("ostrel: " + file_.string() + ": " + std::strerror(ENOMEM) + "\n");
    // With the journal a run maps each window once, ahead, for the checks of its first zone
    // (which go into the record before it), and each zone's sync has a view of its own (window
    // and zone are one size here): windows 1, 2, then sync 1, window 3, sync 2, window 4,
    // sync 3, then the tail's view.
    // clang-format off
    const view_case cases[] = {
        {1,  true,  3,  view_refused, true},  // the first view: nothing touched
        {4,  true,  3,  view_refused, true},  // the third window, for its checks: one put back
        {6,  true,  3,  view_refused, true},  // the last window, which holds the tail: two
        {8,  true,  3,  view_refused, true},  // the tail's checks: three put back
        {5,  true,  7,  not_restored_line, false},  // the second zone's sync: stops there
        {4,  false, 7,  not_restored_line, false},  // and no view for putting back (last: its
                                                    // journal stays)
    };
    // clang-format on
    for (const view_case& c : cases) {
        SCOPED_TRACE("mmap " + std::to_string(c.nth) + (c.only ? " only" : " and later"));
        write_file(file_, plain);
        mmap_fail_only = c.only;
        mmap_countdown.store(c.nth);
        std::string err;
        // One thread: the order of the mmap calls is then the order of the windows.
        setenv("AES_THREADS", "1", 1);
        EXPECT_EQ(in_process({"-e", "-k", "views", file_.string()}, err), c.code);
        unsetenv("AES_THREADS");
        mmap_countdown.store(0);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(read_file(file_) == plain, c.as_it_was);
        const fs::path journal = fs::path(file_.string() + ".ostrel-journal");
        EXPECT_EQ(fs::exists(journal), !c.as_it_was);
        if (!c.as_it_was) {
            EXPECT_EQ(in_process({"-k", "views", file_.string()}, err), 0) << err;
            EXPECT_TRUE(read_file(file_) == plain);
            EXPECT_FALSE(fs::exists(journal));
        }
    }
}

// ---- a page of the whole file that cannot be had ----

std::uint64_t poison_at = 0;  // the file offset of the page
constexpr std::uint64_t on_mapping = ~std::uint64_t{0};
std::uint64_t poison_after = 0;  // the slice whose first step puts it in place, or on_mapping
bool poisoned = false;

// Puts, over the page at poison_at in the newest view that holds it, a page of an empty file:
// any access there raises SIGBUS, as a page of a full disk or a failing one would, while the file
// itself stays whole.
void poison_newest_view() {
    for (auto v = views_mapped.rbegin(); v != views_mapped.rend(); ++v) {
        const auto start = static_cast<std::uint64_t>(v->offset);
        if (poison_at < start || poison_at >= start + v->length) continue;
        const int empty = ::memfd_create("no_page", 0);
        if (empty < 0) return;
        if (__real_mmap(v->base + (poison_at - start), 4096, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, empty, 0) != MAP_FAILED)
            poisoned = true;
        ::close(empty);
        return;
    }
}

void poison_after_step(std::uint64_t slice_index) {
    if (!poisoned && slice_index == poison_after) poison_newest_view();
}

void poison_on_mapping() {
    if (!poisoned && poison_after == on_mapping) poison_newest_view();
}

// A page of the file that cannot be read or written while the file is whole (a full disk under a
// hole, a read error) is an I/O failure, not a change by another program: whatever the pass it
// strikes (the transform of a zone part way, the checks of the next zone, the tail's), every
// block transformed goes back, the code is 11 and the journal goes. A page lost after blocks in
// it moved cannot take them back: code 6, and the journal stays for the next run.
TEST_F(OstrelSafety, APageThatCannotBeHadPutsEveryBlockBack) {
    const bytes plain = random_bytes(test_length, 31);
    struct page_case {
        std::uint64_t after_slice;  // whose first step puts the page in place
        std::uint64_t page;         // its file offset
        const char* what;
        bool put_back;
    };
    const page_case cases[] = {
        {3, 5 * slice, "the second zone's transform, after two of its slices", true},
        {on_mapping, 2 * window + slice, "the third zone's checks", true},
        {on_mapping, 4 * window, "the tail", true},
        {6, 6 * slice, "a page of the third zone after its first step", false},
    };
    for (const page_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file_, plain);
        views_mapped.clear();
        poison_at = c.page;
        poison_after = c.after_slice;
        poisoned = false;
        ostrel_test_hooks.mapped_transform.after_step = poison_after_step;
        view_mapped_hook = poison_on_mapping;
        std::string err;
        // One thread: the slices are then done in file order.
        setenv("AES_THREADS", "1", 1);
        EXPECT_EQ(in_process({"-e", "-k", "no page", file_.string()}, err), c.put_back ? 11 : 6);
        unsetenv("AES_THREADS");
        ostrel_test_hooks.mapped_transform.after_step = nullptr;
        view_mapped_hook = nullptr;
        EXPECT_TRUE(poisoned);
        EXPECT_EQ(err, c.put_back ? journal_line : changed_line);
        EXPECT_EQ(read_file(file_) == plain, c.put_back);
        const fs::path journal = file_.string() + ".ostrel-journal";
        EXPECT_EQ(fs::exists(journal), !c.put_back);
        fs::remove(journal);
    }
}

// Where blocks cannot be reserved (ext3: EOPNOTSUPP), writing into a hole of a sparse file could
// die of SIGBUS part way: a file with holes is refused before anything is touched; one without
// goes on.
TEST_F(OstrelSafety, WithoutFallocateAFileWithHolesIsRefused) {
    const std::string key = "no fallocate";
    fallocate_unsupported = true;

    const bytes dense = random_bytes(test_length, 26);
    write_file(file_, dense);
    std::string err;
    EXPECT_EQ(in_process({"-e", "-k", key, file_.string()}, err), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(read_file(file_) == oracle_stealing_encrypt(padded_key(key), dense));

    write_file(file_, random_bytes(4096, 27));
    fs::resize_file(file_, 1 << 20);  // a hole after the first page
    const bytes sparse = read_file(file_);
    EXPECT_EQ(in_process({"-e", "-k", key, file_.string()}, err), 2);
    EXPECT_EQ(err, message_mapping + holes_refused(file_));
    EXPECT_TRUE(read_file(file_) == sparse);
}

// The same on a real file system without fallocate, where the machine lets us mount one.
TEST_F(OstrelSafety, OnExt3AFileWithHolesIsRefused) {
    const fs::path image = dir_ / "ext3.img";
    const fs::path disk = dir_ / "disk";
    fs::create_directories(disk);
    fs::resize_file((write_file(image, {}), image), 16 << 20);
    const std::string mkfs = "mkfs.ext3 -q -F '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount =
        "mount -o loop '" + image.string() + "' '" + disk.string() + "' >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0 || std::system(mount.c_str()) != 0) {
        GTEST_SKIP() << "cannot make and loop-mount an ext3 image here";
    }
    const std::string key = "ext3";
    const fs::path p = disk / "f";
    const bytes dense = random_bytes(test_length, 28);
    write_file(p, dense);
    std::string err;
    EXPECT_EQ(in_process({"-e", "-k", key, p.string()}, err), 0);
    EXPECT_TRUE(read_file(p) == oracle_stealing_encrypt(padded_key(key), dense));

    write_file(p, random_bytes(4096, 29));
    fs::resize_file(p, 1 << 20);
    const bytes sparse = read_file(p);
    EXPECT_EQ(in_process({"-e", "-k", key, p.string()}, err), 2);
    EXPECT_EQ(err, message_mapping + holes_refused(p));
    EXPECT_TRUE(read_file(p) == sparse);
    const std::string umount = "umount '" + disk.string() + "'";
    EXPECT_EQ(std::system(umount.c_str()), 0);
}

int flush_calls = 0;

// A failed write-back must never end with 0: the flush comes before success, once, and its
// failure is code 4.
TEST_F(OstrelSafety, TheFlushComesFirstAndItsFailureIsCodeFour) {
    const std::string key = "flush";
    const bytes plain = random_bytes(test_length, 30);
    write_file(file_, plain);
    flush_calls = 0;
    ostrel_test_hooks.flush_file = [](platform::mapped_file& mf) {
        ++flush_calls;
        return platform::sync_file(mf);
    };
    std::string err;
    EXPECT_EQ(in_process({"-e", "-k", key, file_.string()}, err), 0);
    EXPECT_EQ(flush_calls, 1);
    EXPECT_EQ(err, "");

    ostrel_test_hooks.flush_file = [](platform::mapped_file&) { return false; };
    EXPECT_EQ(in_process({"-k", key, file_.string()}, err), 4);
    EXPECT_EQ(err, message_unmap);
    // The blocks were transformed; only the write-back is in doubt.
    EXPECT_TRUE(read_file(file_) == plain);

    // A flush that fails with the system's reason, as sync_file records it: the reason line
    // follows on a line of its own (code 4's text has no line feed).
    ostrel_test_hooks.flush_file = [](platform::mapped_file& mf) {
        mf.error = EIO;
        return false;
    };
    // A file and key of its own: the failed flush above kept that file's journal, which this
    // run must not take for its own.
    const fs::path other = file_.string() + ".other";
    const bytes other_plain = random_bytes(test_length, 31);
    write_file(other, other_plain);
    EXPECT_EQ(in_process({"-e", "-k", "other", other.string()}, err), 4);
    EXPECT_EQ(err, std::string(message_unmap) + "\nostrel: " + other.string() + ": " +
                       std::strerror(EIO) + "\n");
    EXPECT_TRUE(read_file(other) == oracle_stealing_encrypt(padded_key("other"), other_plain));
}

}  // namespace
