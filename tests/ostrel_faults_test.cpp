// SPDX-License-Identifier: MIT
// Fault injection for Ostrel beyond the process tests: files that another process holds under
// each kind of lock, a FIFO without a writer, and a file whose name is removed right after the
// open (through flock interposed at link time, -Wl,--wrap=flock).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/command.h"
#include "tests/support/command_call.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/posix_child.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

#ifndef OSTREL_EXE
#error "OSTREL_EXE must name the ostrel executable"
#endif

namespace {

namespace fs = std::filesystem;

const char* const message_open = "Couldn't open file with CreateFile()\n";
// The reason line after it for a file that another program holds.
std::string held_by_another(const fs::path& p) {
    return "ostrel: " + p.string() + ": the file is in use by another program\n";
}

// libcrypto's AES-256-ECB over whole blocks, under the key bytes a short key text gives.
bytes oracle_encrypt(const std::string& key_text, const bytes& plain) {
    return oracle_ecb_encrypt(padded_key(key_text), plain);
}

// ---- flock interposed: the name disappears right after the open ----

std::string unlink_after_lock;  // armed when not empty
int signal_at_lock = 0;         // armed when not 0: the lock is refused with this signal pending

}  // namespace

extern "C" int __real_flock(int fd, int operation);

extern "C" int __wrap_flock(int fd, int operation) {
    if (signal_at_lock != 0) {
        ::raise(signal_at_lock);
        errno = EWOULDBLOCK;
        return -1;
    }
    const int result = __real_flock(fd, operation);
    if (result == 0 && !unlink_after_lock.empty()) {
        ::unlink(unlink_after_lock.c_str());
        unlink_after_lock.clear();
    }
    return result;
}

namespace {

class OstrelFaults : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_test_folder("ostrel_faults"); }
    void TearDown() override {
        unlink_after_lock.clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // run_ostrel in this process on a writable argv, its standard error captured.
    int run_in_process(const std::vector<std::string>& args, std::string& err) {
        std::vector<std::string> storage{"ostrel"};
        storage.insert(storage.end(), args.begin(), args.end());
        return call_capturing(standard_stream::err, run_ostrel, storage, err);
    }

    struct tool_result {
        int status = -1000;  // exit status; -1000 when it had to be stopped
        std::string err;
    };

    // The real tool with standard input from /dev/null, stopped after `limit`.
    tool_result run_tool(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::vector<std::string> storage = launched({OSTREL_EXE});
        storage.insert(storage.end(), args.begin(), args.end());
        const std::string err_path = (dir_ / "stderr.txt").string();
        tool_result r;
        pid_t pid = -1;
        if (start_child(storage, 2, err_path, pid) != 0) return r;
        int status = 0;
        if (!wait_child(pid, limit, status)) {
            kill_child(pid);
            return r;
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        const bytes e = read_file(err_path);
        r.err.assign(e.begin(), e.end());
        return r;
    }

    fs::path dir_;
};

// The name goes away between the open and the mapping: the transform still works on the open
// file, so whatever else still reaches it (another name, an open descriptor) sees the result,
// and the name is not brought back.
TEST_F(OstrelFaults, NameRemovedRightAfterTheOpenLeavesTheTransformOnTheFile) {
    const bytes plain = random_bytes(8 * 16, 1);
    const std::string key = "removed while open";
    const fs::path p = dir_ / "f";

    // Another name for the same file.
    write_file(p, plain);
    fs::create_hard_link(p, dir_ / "other-name");
    unlink_after_lock = p.string();
    std::string err;
    EXPECT_EQ(run_in_process({"-e", "-k", key, p.string()}, err), 0);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(read_file(dir_ / "other-name") == oracle_encrypt(key, plain));

    // No other name: only a descriptor opened before keeps the file.
    write_file(p, plain);
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unlink_after_lock = p.string();
    EXPECT_EQ(run_in_process({"-e", "-k", key, p.string()}, err), 0);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(p));
    bytes seen(plain.size());
    EXPECT_EQ(::pread(fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    ::close(fd);
    EXPECT_TRUE(seen == oracle_encrypt(key, plain));
}

enum class lock_kind { flock_shared, flock_exclusive, lockf_exclusive, fcntl_read };

struct lock_case {
    const char* name;
    lock_kind kind;
};

// Holds a lock on the file in a child process until released; the lock is held once this
// returns.
class lock_holder {
  public:
    lock_holder(const fs::path& p, lock_kind kind) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(p.c_str(), kind == lock_kind::fcntl_read ? O_RDONLY : O_RDWR);
            bool locked = fd >= 0;
            if (locked) {
                switch (kind) {
                    case lock_kind::flock_shared:
                        locked = ::flock(fd, LOCK_SH) == 0;
                        break;
                    case lock_kind::flock_exclusive:
                        locked = ::flock(fd, LOCK_EX) == 0;
                        break;
                    case lock_kind::lockf_exclusive:
                        locked = ::lockf(fd, F_LOCK, 0) == 0;
                        break;
                    case lock_kind::fcntl_read: {
                        struct flock whole {};
                        whole.l_type = F_RDLCK;
                        whole.l_whence = SEEK_SET;
                        locked = ::fcntl(fd, F_SETLK, &whole) == 0;
                        break;
                    }
                }
            }
            const char answer = locked ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            char any;
            (void)!::read(release[0], &any, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = 'n';
        locked_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~lock_holder() { release(); }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    [[nodiscard]] bool locked() const { return locked_; }

    void release() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

// Whatever lock another process holds on the file, shared or exclusive, whole-file (flock) or a
// record lock (lockf, fcntl): code 1, the open's message, the file as it was. Once the lock is
// gone the same run succeeds.
TEST_F(OstrelFaults, FileLockedByAnotherProcessIsCodeOne) {
    const lock_case cases[] = {
        {"flock shared", lock_kind::flock_shared},
        {"flock exclusive", lock_kind::flock_exclusive},
        {"lockf", lock_kind::lockf_exclusive},
        {"fcntl read lock", lock_kind::fcntl_read},
    };
    const bytes plain = random_bytes(4 * 16, 2);
    const fs::path p = dir_ / "locked";
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(p, plain);
        lock_holder holder(p, c.kind);
        ASSERT_TRUE(holder.locked());
        const tool_result refused = run_tool({"-e", "-k", "k", p.string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, message_open + held_by_another(p));
        EXPECT_TRUE(read_file(p) == plain) << "changed under the lock";

        holder.release();
        write_file(p, plain);
        const tool_result taken = run_tool({"-e", "-k", "k", p.string()});
        EXPECT_EQ(taken.status, 0);
        EXPECT_TRUE(read_file(p) == oracle_encrypt("k", plain)) << "not transformed once free";
    }
}

// A signal that comes while the file is being opened still ends the process, after the open's
// failure is reported: the run stops, and says why, either way.
TEST_F(OstrelFaults, ASignalDuringAFailedOpenEndsTheProcessAfterTheMessage) {
    const fs::path p = dir_ / "f";
    write_file(p, random_bytes(64, 3));
    const fs::path err = dir_ / "err";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) != 2) ::_exit(126);
        signal_at_lock = SIGTERM;
        std::vector<std::string> storage{"ostrel", "-e", "-k", "k", p.string()};
        std::vector<char*> argv = writable_argv(storage);
        ::_exit(run_ostrel(static_cast<int>(storage.size()), argv.data()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const bytes text = read_file(err);
    EXPECT_EQ(std::string(text.begin(), text.end()), message_open + held_by_another(p));
}

// A FIFO without a writer is no regular file: refused at once with code 1, never waited on.
TEST_F(OstrelFaults, FifoWithoutWriterIsCodeOneAtOnce) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const tool_result r = run_tool({"-e", "-k", "k", fifo.string()}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1) << "-1000: still waiting after 10 s";
    EXPECT_EQ(r.err, message_open + ("ostrel: " + fifo.string() + ": not a regular file\n"));
}

}  // namespace
