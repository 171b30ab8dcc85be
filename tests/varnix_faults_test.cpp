// SPDX-License-Identifier: MIT
// Fault injection for varnix beyond the format tests: an output that refuses at every offset of
// small streams, at the procedures and through the command; an input that fails at every offset
// through the command, with its message; FIFOs and unwritable folders as files of the real tool;
// the real tool cut short by signals, which removes its own output and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "aes/aes.h"
#include "platform/file_identity.h"
#include "platform/test_hooks.h"
#include "tests/support/command_call.h"
#include "tests/support/posix_child.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"
#include "tests/support/test_streams.h"
#include "varnix/command.h"
#include "varnix/random_bytes.h"
#include "varnix/stream.h"
#include "varnix/test_hooks.h"

#ifndef VARNIX_PATH
#error "VARNIX_PATH must name the varnix executable"
#endif

namespace {

namespace fs = std::filesystem;

bytes prefix(const bytes& b, std::size_t n) {
    return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// A fixed seed makes every encryption of a test hand out the same IV, once the system's random
// source is left out of it.
void fixed_seed(std::uint32_t halves[2]) {
    halves[0] = 0x12345678;
    halves[1] = 0x9abcdef0;
}

void reset_to_fixed_iv() {
    varnix_test_hooks.system_random = nullptr;
    varnix_test_hooks.random_seed = fixed_seed;
    reset_random_bytes();
}

// ---- The procedures: a refusal at every offset ----

// Lengths around the short layout, one block, the stolen block and a few whole blocks.
const std::size_t small_lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 50};

std::string describe(const char* what, std::size_t key_len, std::size_t len, std::size_t limit) {
    return std::string(what) + " key " + std::to_string(key_len) + " length " +
           std::to_string(len) + " refused after " + std::to_string(limit);
}

// A refusal ends the procedure with -8 at once: the output holds exactly the bytes taken before
// it, and no later write is even offered.
TEST(StreamRefusalAtEveryOffset, OutputHoldsExactlyWhatWasTaken) {
    std::vector<std::string> wrong;
    for (const std::size_t key_len : {16u, 24u, 32u}) {
        const bytes key = random_bytes(key_len, static_cast<std::uint32_t>(key_len));
        aes::enc_schedule enc{};
        aes::dec_schedule dec{};
        ASSERT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key_len), &enc), 0);
        ASSERT_EQ(aes::expand_dec_key(key.data(), static_cast<unsigned>(key_len), &dec), 0);
        for (const std::size_t len : small_lengths) {
            const bytes plain = random_bytes(len, static_cast<std::uint32_t>(100 + len));
            reset_to_fixed_iv();
            std::FILE* in = input_with(plain);
            std::FILE* out = std::tmpfile();
            ASSERT_EQ(encrypt_stream(in, out, &enc), 0);
            const bytes stream = contents_of(out);
            std::fclose(in);
            std::fclose(out);
            ASSERT_EQ(stream.size(), len + 16);

            for (std::size_t limit = 0; limit < stream.size(); ++limit) {
                refusing_sink sink;
                sink.limit = limit;
                reset_to_fixed_iv();
                in = input_with(plain);
                out = open_sink(&sink, true);
                ASSERT_NE(out, nullptr);
                const int rc = encrypt_stream(in, out, &enc);
                std::fclose(out);
                std::fclose(in);
                if (rc != -8 || sink.accepted != prefix(stream, limit) ||
                    sink.offers_after_refusal != 0) {
                    wrong.push_back(describe("encrypt", key_len, len, limit));
                }
            }
            for (std::size_t limit = 0; limit < plain.size(); ++limit) {
                refusing_sink sink;
                sink.limit = limit;
                in = input_with(stream);
                out = open_sink(&sink, true);
                ASSERT_NE(out, nullptr);
                const int rc = decrypt_stream(in, out, &dec);
                std::fclose(out);
                std::fclose(in);
                if (rc != -8 || sink.accepted != prefix(plain, limit) ||
                    sink.offers_after_refusal != 0) {
                    wrong.push_back(describe("decrypt", key_len, len, limit));
                }
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " cases, the first: " << wrong.front();
}

// ---- The command, with fopen and fdopen interposed at link time (-Wl,--wrap=...) ----

// When armed, the command's stream on `path` gets the failing stream instead of the file: the
// input's from fopen, the output's from the fdopen of the descriptor opened under that name.
struct fopen_injection {
    std::string path;
    refusing_sink* sink = nullptr;
    bool unbuffered = false;
    failing_source* source = nullptr;
    // The output's stream is any file opened for writing in `path`'s folder: the temporary file
    // of a swapped output has a name of its own, or none.
    bool any_output_in_folder = false;
};

fopen_injection injection;

}  // namespace

extern "C" std::FILE* __real_fopen(const char* path, const char* mode);

extern "C" std::FILE* __wrap_fopen(const char* path, const char* mode) {
    if (!injection.path.empty() && injection.path == path) {
        if (injection.sink != nullptr) return open_sink(injection.sink, injection.unbuffered);
        if (injection.source != nullptr) return open_source(injection.source);
    }
    return __real_fopen(path, mode);
}

extern "C" std::FILE* __real_fdopen(int fd, const char* mode);

extern "C" std::FILE* __wrap_fdopen(int fd, const char* mode) {
    if (!injection.path.empty() && injection.sink != nullptr) {
        std::error_code ec;
        const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        const bool in_folder = injection.any_output_in_folder && mode[0] == 'w' &&
                               opened.parent_path() == fs::path(injection.path).parent_path();
        if (!ec && (opened == fs::path(injection.path) || in_folder)) {
            ::close(fd);
            return open_sink(injection.sink, injection.unbuffered);
        }
    }
    return __real_fdopen(fd, mode);
}

namespace {

const std::string key_hex = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

struct command_result {
    int rc;
    std::string out;
    std::string err;
};

class VarnixCommandFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("varnix_faults");
        in_ = (dir_ / "in").string();
        out_ = (dir_ / "out").string();
    }
    void TearDown() override {
        injection = fopen_injection{};
        fs::remove_all(dir_);
    }

    // run_varnix in this process with the fixed IV seed, its standard output captured.
    command_result run(const char* mode) {
        reset_to_fixed_iv();
        command_result r;
        r.rc = call_capturing_both(run_varnix, {"varnix", in_, out_, mode, key_hex}, r.out, r.err);
        return r;
    }

    // The output of a run without faults.
    bytes clean_output(const char* mode) {
        const command_result r = run(mode);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        const bytes result = read_file(out_);
        fs::remove(out_);
        return result;
    }

    // Gives the output a second name, so that it is written in place and what the stream wrote
    // before a failure stays to be seen.
    void write_in_place() {
        if (!fs::exists(out_)) write_file(out_, bytes{});
        fs::remove(dir_ / "out.twin");
        fs::create_hard_link(out_, dir_ / "out.twin");
    }

    fs::path dir_;
    std::string in_;
    std::string out_;
};

// Through the command the refusal may surface in a write or only when the buffered output is
// flushed at the close; either way the result is -8 with the output's message, and what the
// output took is the stream's beginning.
TEST_F(VarnixCommandFaults, OutputRefusalAtEveryOffsetIsMinus8WithItsMessage) {
    const std::string message = "Error writing to output file: " + out_ + "\n";
    const std::string reason = "varnix: " + out_ + ": " + std::strerror(ENOSPC) + "\n";
    std::vector<std::string> wrong;
    for (const std::size_t len : {0u, 5u, 16u, 20u, 33u, 48u}) {
        const bytes plain = random_bytes(len, static_cast<std::uint32_t>(len));
        write_file(in_, plain);
        const bytes sealed = clean_output("e");
        write_in_place();
        for (const bool unbuffered : {false, true}) {
            for (const char* mode : {"e", "d"}) {
                const bool encrypting = mode[0] == 'e';
                write_file(in_, encrypting ? plain : sealed);
                const bytes& expected = encrypting ? sealed : plain;
                for (std::size_t limit = 0; limit < expected.size(); ++limit) {
                    refusing_sink sink;
                    sink.limit = limit;
                    injection = fopen_injection{out_, &sink, unbuffered, nullptr};
                    const command_result r = run(mode);
                    injection = fopen_injection{};
                    if (r.rc != -8 || r.out != message || r.err != reason ||
                        sink.accepted != prefix(expected, limit)) {
                        wrong.push_back(std::string(mode) + (unbuffered ? " unbuffered" : "") +
                                        " length " + std::to_string(len) + " limit " +
                                        std::to_string(limit) + ": " + std::to_string(r.rc) + " " +
                                        r.out);
                    }
                }
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " cases, the first: " << wrong.front();
}

// A read error at any offset, or in place of the end of the input, is -7 with the input's
// message, and the output written in place keeps only the blocks due before the failed read: for
// encryption the IV and the cipher blocks before the block being read, for decryption each
// plaintext block whose following cipher block had come in.
TEST_F(VarnixCommandFaults, InputFailureAtEveryOffsetIsMinus7WithItsMessage) {
    const std::string message = "Error reading from input file: " + in_ + "\n";
    const std::string reason = "varnix: " + in_ + ": " + std::strerror(EIO) + "\n";
    std::vector<std::string> wrong;
    for (const std::size_t len : {0u, 5u, 16u, 20u, 33u, 48u}) {
        const bytes plain = random_bytes(len, static_cast<std::uint32_t>(200 + len));
        write_file(in_, plain);
        const bytes sealed = clean_output("e");
        write_in_place();
        for (const char* mode : {"e", "d"}) {
            const bool encrypting = mode[0] == 'e';
            const bytes& input = encrypting ? plain : sealed;
            for (std::size_t limit = 0; limit <= input.size(); ++limit) {
                failing_source source;
                source.data = &input;
                source.limit = limit;
                injection = fopen_injection{in_, nullptr, false, &source};
                const command_result r = run(mode);
                injection = fopen_injection{};
                const std::size_t blocks_in = limit / 16;
                const bytes expected =
                    encrypting ? prefix(sealed, blocks_in * 16)
                               : prefix(plain, blocks_in >= 2 ? (blocks_in - 2) * 16 : 0);
                if (r.rc != -7 || r.out != message || r.err != reason ||
                    read_file(out_) != expected) {
                    wrong.push_back(std::string(mode) + " length " + std::to_string(len) +
                                    " fails after " + std::to_string(limit) + ": " +
                                    std::to_string(r.rc) + " " + r.out);
                }
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " cases, the first: " << wrong.front();
}

// What the seam saw at each step of putting the output in place: the step, and what the
// output's name held just before it.
struct seen_step {
    platform::output_step step;
    bool name_exists;
    bytes held;
};
std::vector<seen_step> seen_steps;
std::string watched_output;
int fail_at_step = -1;  // the index of the step the seam fails; -1: none

bool recording_step(platform::output_step step) {
    const bool exists = fs::exists(watched_output);
    seen_steps.push_back({step, exists, exists ? read_file(watched_output) : bytes{}});
    const bool allowed = static_cast<int>(seen_steps.size()) - 1 != fail_at_step;
    // A failing step says why, as a failing device does.
    if (!allowed) errno = EIO;
    return allowed;
}

const char* step_name(platform::output_step s) {
    switch (s) {
        case platform::output_step::sync_data:
            return "sync_data";
        case platform::output_step::link:
            return "link";
        case platform::output_step::rename:
            return "rename";
        case platform::output_step::sync_folder:
            return "sync_folder";
    }
    return "?";
}

std::string steps_text(const std::vector<seen_step>& steps) {
    std::string text;
    for (const seen_step& s : steps)
        text += std::string(text.empty() ? "" : " ") + step_name(s.step);
    return text;
}

// The names in the folder, sorted.
class VarnixOutputSwap : public VarnixCommandFaults {
  protected:
    void TearDown() override {
        platform::test_hooks.before_output_step = nullptr;
        platform::test_hooks.refuse_unnamed_output = false;
        fail_at_step = -1;
        VarnixCommandFaults::TearDown();
    }
};

// The output takes its name only once its data is synced, and the folder is synced after that:
// unnamed, the file is linked in (to a hidden name first and renamed over an earlier output,
// which a link cannot replace); with a hidden name (a file system without unnamed files), it is
// renamed. Until the swap the name holds the earlier output or nothing. Each step failing in
// turn is -8 with the output's message; before the swap the earlier output stays and nothing
// is left beside it, after it (the folder's sync) the name holds the whole new output.
TEST_F(VarnixOutputSwap, DataIsSyncedBeforeTheNameAndEachStepFailingKeepsTheEarlierOutput) {
    platform::test_hooks.before_output_step = recording_step;
    watched_output = out_;
    const bytes plain = random_bytes(5000, 9);
    write_file(in_, plain);
    const bytes sealed = clean_output("e");
    const bytes earlier = random_bytes(300, 10);
    using st = platform::output_step;
    for (const bool hidden : {false, true}) {
        platform::test_hooks.refuse_unnamed_output = hidden;
        for (const char* mode : {"e", "d"}) {
            write_file(in_, mode[0] == 'e' ? plain : sealed);
            const bytes& expected = mode[0] == 'e' ? sealed : plain;
            for (const bool exists : {false, true}) {
                std::vector<st> order = {st::sync_data, st::link, st::sync_folder};
                if (hidden) order = {st::sync_data, st::rename, st::sync_folder};
                if (!hidden && exists)
                    order = {st::sync_data, st::link, st::rename, st::sync_folder};
                for (int fail = -1; fail < static_cast<int>(order.size()); ++fail) {
                    SCOPED_TRACE(std::string(hidden ? "hidden name " : "unnamed ") + mode +
                                 (exists ? " over an earlier output" : " new") + " failing step " +
                                 std::to_string(fail));
                    if (exists) {
                        write_file(out_, earlier);
                    } else {
                        fs::remove(out_);
                    }
                    seen_steps.clear();
                    fail_at_step = fail;
                    const command_result r = run(mode);
                    const bool swapped =
                        fail < 0 || order[static_cast<std::size_t>(fail)] == st::sync_folder;
                    EXPECT_EQ(r.rc, fail < 0 ? 0 : -8);
                    EXPECT_EQ(r.out,
                              fail < 0 ? "" : "Error writing to output file: " + out_ + "\n");
                    EXPECT_EQ(r.err,
                              fail < 0 ? "" : "varnix: " + out_ + ": " + std::strerror(EIO) + "\n");
                    // The steps up to the failing one, in their order.
                    std::vector<st> want(order.begin(),
                                         fail < 0 ? order.end() : order.begin() + fail + 1);
                    std::vector<st> got;
                    for (const seen_step& s : seen_steps) got.push_back(s.step);
                    EXPECT_TRUE(got == want) << steps_text(seen_steps);
                    // Until the link or rename, the name holds what it held before the run.
                    for (const seen_step& s : seen_steps) {
                        if (s.step == st::sync_folder) {
                            EXPECT_TRUE(s.name_exists && s.held == expected) << step_name(s.step);
                        } else if (s.step == st::sync_data || s.step == st::link || !exists) {
                            EXPECT_EQ(s.name_exists, exists) << step_name(s.step);
                            if (exists) {
                                EXPECT_TRUE(s.held == earlier) << step_name(s.step);
                            }
                        }
                    }
                    if (swapped) {
                        EXPECT_TRUE(read_file(out_) == expected);
                    } else if (exists) {
                        EXPECT_TRUE(read_file(out_) == earlier);
                    } else {
                        EXPECT_FALSE(fs::exists(out_));
                    }
                    const std::vector<std::string> left =
                        swapped || exists ? std::vector<std::string>{"in", "out"}
                                          : std::vector<std::string>{"in"};
                    EXPECT_EQ(names_in(dir_), left);
                }
            }
        }
    }
}

// A failed run never puts a partial output under the name: after a refused write or a failed
// read the earlier output is there as it was, or no file, and nothing beside it.
TEST_F(VarnixOutputSwap, AFailedRunLeavesTheEarlierOutput) {
    const bytes plain = random_bytes(100, 11);
    write_file(in_, plain);
    const bytes earlier = random_bytes(50, 12);
    for (const bool hidden : {false, true}) {
        platform::test_hooks.refuse_unnamed_output = hidden;
        for (const bool exists : {false, true}) {
            for (const bool read_fails : {false, true}) {
                SCOPED_TRACE(std::string(hidden ? "hidden" : "unnamed") +
                             (exists ? " existing" : " new") + (read_fails ? " read" : " write"));
                if (exists) {
                    write_file(out_, earlier);
                } else {
                    fs::remove(out_);
                }
                failing_source source;
                source.data = &plain;
                source.limit = 40;
                refusing_sink sink;
                sink.limit = 40;
                // The refusing stream stands in for the temporary file, whatever its name.
                injection = read_fails ? fopen_injection{in_, nullptr, false, &source}
                                       : fopen_injection{out_, &sink, true, nullptr, true};
                const command_result r = run("e");
                injection = fopen_injection{};
                EXPECT_EQ(r.rc, read_fails ? -7 : -8);
                if (exists) {
                    EXPECT_TRUE(read_file(out_) == earlier);
                } else {
                    EXPECT_FALSE(fs::exists(out_));
                }
                EXPECT_EQ(names_in(dir_), exists ? (std::vector<std::string>{"in", "out"})
                                                 : (std::vector<std::string>{"in"}));
            }
        }
    }
}

// A hidden file that a killed run left beside the output is removed by the next run into the
// same output, and only such a file: one of another output, of another name, another user's,
// one with a second name and one that a running process holds locked all stay. The run itself
// then takes a free name.
TEST_F(VarnixOutputSwap, OnlyLeftoversOfKilledRunsAreRemoved) {
    write_file(in_, random_bytes(100, 13));
    struct leftover {
        const char* name;
        const char* what;  // "own", "other user", "linked", "locked"
        bool removed;
    };
    // A run takes the first free of 16 numbered names, and the next run looks there.
    const leftover cases[] = {
        {".out.000000000000.varnix-tmp", "own", true},
        {".out.00000000000f.varnix-tmp", "own", true},
        {".out.000000000010.varnix-tmp", "own", false},
        {".other.000000000001.varnix-tmp", "own", false},
        {".out.00000000000A.varnix-tmp", "own", false},
        {".out.00000000001.varnix-tmp", "own", false},
        {".out.000000000002.varnix-tmp~", "own", false},
        {".out.000000000003.varnix-tmp", "linked", false},
        {".out.000000000004.varnix-tmp", "locked", false},
        {".out.000000000005.varnix-tmp", "other user", false},
    };
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden name" : "unnamed");
        platform::test_hooks.refuse_unnamed_output = hidden;
        std::vector<int> locks;
        for (const leftover& c : cases) {
            const fs::path p = dir_ / c.name;
            write_file(p, random_bytes(20, 14));
            const std::string what = c.what;
            if (what == "linked") fs::create_hard_link(p, dir_ / "second_name");
            if (what == "locked") {
                const int fd = ::open(p.c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::flock(fd, LOCK_EX), 0);
                locks.push_back(fd);
            }
            if (what == "other user") {
                if (::geteuid() != 0) continue;
                ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
            }
        }
        const command_result r = run("e");
        EXPECT_EQ(r.rc, 0);
        for (const int fd : locks) ::close(fd);
        for (const leftover& c : cases) {
            if (std::string(c.what) == "other user" && ::geteuid() != 0) continue;
            EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
        }
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name != "in" && name != "out") fs::remove(entry.path());
        }
    }
}

// ---- The real tool on FIFOs and unwritable places ----

constexpr uid_t nobody = 65534;

struct tool_run {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

// The tool as nobody can start it: a copy in `dir`, which nobody can reach. The build folder may
// lie where nobody cannot (a checkout under a private folder), and an emulator that runs as
// nobody opens the tool itself, as nobody.
std::string varnix_for_nobody(const fs::path& dir) {
    const fs::path copy = dir / "varnix";
    if (!fs::exists(copy)) {
        fs::copy_file(VARNIX_PATH, copy);
        constexpr fs::perms runnable_by_all = fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec;
        fs::permissions(copy, runnable_by_all);
    }
    return copy.string();
}

// Starts varnix with standard output into a file; as nobody (through setpriv) when `unprivileged`
// and we are root, since permissions do not bind root.
tool_run start_varnix(const std::vector<std::string>& args, const fs::path& dir,
                      bool unprivileged = false) {
    std::vector<std::string> storage;
    const bool drop = unprivileged && ::geteuid() == 0;
    if (drop) {
        storage = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody),
                   "--regid=" + std::to_string(nobody), "--clear-groups"};
    }
    const std::string tool = drop ? varnix_for_nobody(dir) : VARNIX_PATH;
    for (const std::string& word : launched({tool})) storage.push_back(word);
    storage.insert(storage.end(), args.begin(), args.end());
    tool_run run;
    run.out_path = (dir / "stdout.txt").string();
    run.err_path = (dir / "stderr.txt").string();
    const int spawned = start_child(storage, 1, run.out_path, run.pid, run.err_path);
    EXPECT_EQ(spawned, 0);
    return run;
}

// Waits up to `limit` for the run to end; -1000 while it is still running.
int wait_for(const tool_run& run, std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_child(run.pid, limit, status)) return -1000;
    if (WIFEXITED(status)) return static_cast<signed char>(WEXITSTATUS(status));
    return -2000 - WTERMSIG(status);
}

std::string read_text(const std::string& path) {
    const bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

class VarnixOnSpecialFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("varnix_special");
        // nobody has to reach the folder and write its own standard output there.
        fs::permissions(dir_, fs::perms::all);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// Opening a FIFO for reading waits for a writer, for varnix as for any reader, and the tool ends
// once the writer is gone: a writer's data is encrypted as a file's would be, and a writer that
// leaves without data is an empty input (too short to decrypt). Waiting is the choice made here;
// what must never happen is a run that goes on after its input has ended.
TEST_F(VarnixOnSpecialFiles, FifoInputWaitsForItsWriterAndThenEnds) {
    const fs::path fifo = dir_ / "fifo";
    const std::string key = std::string(32, '7');
    struct fifo_case {
        const char* mode;
        std::size_t data_len;
        int result;
        std::size_t out_len;
    };
    const fifo_case cases[] = {{"e", 40, 0, 56}, {"e", 0, 0, 16}, {"d", 0, -7, 0}};
    for (const fifo_case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.data_len));
        fs::remove(fifo);
        fs::remove(dir_ / "out");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const tool_run run =
            start_varnix({fifo.string(), (dir_ / "out").string(), c.mode, key}, dir_);
        EXPECT_EQ(wait_for(run, std::chrono::milliseconds(300)), -1000)
            << "no longer waiting for a writer";
        EXPECT_FALSE(fs::exists(dir_ / "out"));

        // Non-blocking, so the test itself never waits for a reader that has gone. The tool may
        // not have reached its open yet (a slow start, under an emulator say): until it has, the
        // open fails with ENXIO and is tried again.
        int writer = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(writer, 0) << std::strerror(errno);
        if (writer >= 0) {
            const bytes data = random_bytes(c.data_len, 5);
            if (!data.empty()) {
                EXPECT_EQ(::write(writer, data.data(), data.size()),
                          static_cast<ssize_t>(data.size()));
            }
            ::close(writer);
        }
        const int status = wait_for(run, std::chrono::seconds(20));
        if (status == -1000) kill_child(run.pid);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(read_file(dir_ / "out").size(), c.out_len);
    }
}

// Neither a folder that may not be written nor a read-only output file is touched: -6, the
// output's message, nothing created, the input and the old output kept.
TEST_F(VarnixOnSpecialFiles, UnwritableOutputIsMinus6AndNothingChanges) {
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "running as root without setpriv: permissions would not bind";
    }
    const bytes original = random_bytes(40, 6);
    write_file(dir_ / "in", original);
    fs::permissions(dir_ / "in",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    const bytes old_output = random_bytes(10, 7);
    write_file(dir_ / "old", old_output);
    fs::permissions(dir_ / "old",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const std::string key = std::string(64, 'c');
    for (const fs::path& out : {dir_ / "locked" / "out", dir_ / "old"}) {
        for (const char* mode : {"e", "d"}) {
            SCOPED_TRACE(out.string() + " " + mode);
            const tool_run run =
                start_varnix({(dir_ / "in").string(), out.string(), mode, key}, dir_, true);
            const int status = wait_for(run, std::chrono::seconds(20));
            if (status == -1000) kill_child(run.pid);
            EXPECT_EQ(status, -6);
            EXPECT_EQ(read_text(run.out_path),
                      "The output file: " + out.string() + " could not be opened\n");
            EXPECT_EQ(read_text(run.err_path),
                      "varnix: " + out.string() + ": " + std::strerror(EACCES) + "\n");
        }
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
    EXPECT_EQ(read_file(dir_ / "old"), old_output);
    EXPECT_EQ(read_file(dir_ / "in"), original);
}

// A file that may not be read, as the input or as the key file (@FILE): -5 or -2, the
// message as for any such failure, then the reason line naming the file; no output is made.
TEST_F(VarnixOnSpecialFiles, UnreadableInputOrKeyFileSaysWhy) {
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "running as root without setpriv: permissions would not bind";
    }
    const std::string key = std::string(32, 'c');
    write_file(dir_ / "in", random_bytes(40, 8));
    write_file(dir_ / "secret", random_bytes(40, 9));
    write_file(dir_ / "key", bytes(key.begin(), key.end()));
    for (const char* name : {"secret", "key"}) fs::permissions(dir_ / name, fs::perms::owner_write);
    fs::permissions(dir_ / "in", fs::perms::owner_read | fs::perms::others_read);
    struct unreadable_case {
        std::string in;
        std::string key;
        int result;
        std::string message;
        std::string named;
    };
    const std::string secret = (dir_ / "secret").string();
    const std::string key_file = (dir_ / "key").string();
    const unreadable_case cases[] = {
        {secret, key, -5, "The input file: " + secret + " could not be opened\n", secret},
        {(dir_ / "in").string(), "@" + key_file, -2, "key must be in hexadecimal notation\n",
         key_file},
    };
    for (const unreadable_case& c : cases) {
        SCOPED_TRACE(c.named);
        const tool_run run = start_varnix({c.in, (dir_ / "out").string(), "e", c.key}, dir_, true);
        const int status = wait_for(run, std::chrono::seconds(20));
        if (status == -1000) kill_child(run.pid);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(read_text(run.out_path), c.message);
        EXPECT_EQ(read_text(run.err_path),
                  "varnix: " + c.named + ": " + std::strerror(EACCES) + "\n");
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
}

struct stat stat_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info;
}

// Where no swap can be, the output is written in place under its name, as the manual says: a
// file with a second name (both names show the new output, still one file), a FIFO (its reader
// gets the stream), and an existing output in a folder the run may not write in. A symbolic
// link is followed: the file behind it is replaced and the link stays a link. An existing
// output that is swapped keeps its owner, group and permission bits.
TEST_F(VarnixOnSpecialFiles, WrittenInPlaceWhereNoSwapCanBe) {
    const std::string key = std::string(32, 'e');
    const bytes plain = random_bytes(3000, 21);
    write_file(dir_ / "in", plain);
    fs::permissions(dir_ / "in",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto run = [&](const fs::path& out, bool unprivileged = false) {
        const tool_run r =
            start_varnix({(dir_ / "in").string(), out.string(), "e", key}, dir_, unprivileged);
        const int status = wait_for(r, std::chrono::seconds(20));
        if (status == -1000) kill_child(r.pid);
        return status;
    };
    const auto is_stream_of_plain = [&](const bytes& stream) {
        if (stream.size() != plain.size() + 16) return false;
        const fs::path check = dir_ / "check.vx";
        write_file(check, stream);
        const tool_run r =
            start_varnix({check.string(), (dir_ / "check.out").string(), "d", key}, dir_);
        const bool ok =
            wait_for(r, std::chrono::seconds(20)) == 0 && read_file(dir_ / "check.out") == plain;
        fs::remove(check);
        fs::remove(dir_ / "check.out");
        return ok;
    };

    {
        SCOPED_TRACE("two links");
        write_file(dir_ / "linked", random_bytes(10, 1));
        fs::create_hard_link(dir_ / "linked", dir_ / "twin");
        const ino_t ino = stat_of(dir_ / "linked").st_ino;
        EXPECT_EQ(run(dir_ / "linked"), 0);
        EXPECT_EQ(stat_of(dir_ / "linked").st_ino, ino);
        EXPECT_EQ(stat_of(dir_ / "linked").st_nlink, 2u);
        EXPECT_TRUE(is_stream_of_plain(read_file(dir_ / "twin")));
    }
    {
        SCOPED_TRACE("FIFO");
        const fs::path fifo = dir_ / "fifo_out";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        bytes got;
        std::thread drain([&] {
            const int fd = ::open(fifo.c_str(), O_RDONLY);
            char buf[4096];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + n);
            if (fd >= 0) ::close(fd);
        });
        EXPECT_EQ(run(fifo), 0);
        drain.join();
        EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
        EXPECT_TRUE(is_stream_of_plain(got));
    }
    {
        SCOPED_TRACE("symbolic link");
        write_file(dir_ / "behind", random_bytes(10, 2));
        fs::create_symlink("behind", dir_ / "link");
        EXPECT_EQ(run(dir_ / "link"), 0);
        EXPECT_TRUE(S_ISLNK(stat_of(dir_ / "link").st_mode));
        EXPECT_TRUE(is_stream_of_plain(read_file(dir_ / "behind")));
    }
    if (::geteuid() == 0) {
        SCOPED_TRACE("owner and group kept");
        write_file(dir_ / "theirs", random_bytes(10, 3));
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), nobody, nobody), 0);
        fs::permissions(dir_ / "theirs", static_cast<fs::perms>(0640));
        const ino_t ino = stat_of(dir_ / "theirs").st_ino;
        EXPECT_EQ(run(dir_ / "theirs"), 0);
        const struct stat info = stat_of(dir_ / "theirs");
        EXPECT_NE(info.st_ino, ino) << "not swapped";
        EXPECT_EQ(info.st_uid, nobody);
        EXPECT_EQ(info.st_gid, nobody);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_TRUE(is_stream_of_plain(read_file(dir_ / "theirs")));
    }
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) == 0) {
        SCOPED_TRACE("a folder that may not be written in");
        const fs::path locked = dir_ / "locked";
        fs::create_directories(locked);
        write_file(locked / "out", random_bytes(10, 4));
        fs::permissions(locked / "out", fs::perms::all);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((locked / "out").c_str(), nobody, nobody), 0);
        }
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        const ino_t ino = stat_of(locked / "out").st_ino;
        EXPECT_EQ(run(locked / "out", true), 0);
        EXPECT_EQ(stat_of(locked / "out").st_ino, ino);
        EXPECT_TRUE(is_stream_of_plain(read_file(locked / "out")));
        EXPECT_EQ(names_in(locked), std::vector<std::string>{"out"});
    }
}

// Sets the named environment variables (null: unset) for its lifetime, for the children it starts.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> settings) {
        for (const auto& [name, value] : settings) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
            if (value != nullptr) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~ScopedEnvironment() {
        for (const saved& s : saved_) {
            if (s.was_set) {
                ::setenv(s.name, s.value.c_str(), 1);
            } else {
                ::unsetenv(s.name);
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    struct saved {
        const char* name;
        bool was_set;
        std::string value;
    };
    std::vector<saved> saved_;
};

// Feeds `data` into the FIFO from a thread once a reader has it open; gives up after a while
// when none comes, so a tool that never opens it cannot hang the test.
class fifo_feed {
  public:
    fifo_feed(const fs::path& fifo, const bytes& data)
        : writer_([fifo, &data] {
              sigset_t pipe_signal;
              sigemptyset(&pipe_signal);
              sigaddset(&pipe_signal, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              int fd = -1;
              while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
                     std::chrono::steady_clock::now() < deadline) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
              if (fd < 0) return;
              ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
              std::size_t done = 0;
              while (done < data.size()) {
                  const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
                  if (w <= 0) break;
                  done += static_cast<std::size_t>(w);
              }
              ::close(fd);
          }) {}
    ~fifo_feed() { writer_.join(); }
    fifo_feed(const fifo_feed&) = delete;
    fifo_feed& operator=(const fifo_feed&) = delete;

  private:
    std::thread writer_;
};

// A loop block device over a file, read-only, while it lives; path() is empty when losetup is
// missing or refuses (not root, no loop devices in a container).
class loop_device {
  public:
    explicit loop_device(const fs::path& file) {
        const std::string command =
            "losetup --find --show --read-only '" + file.string() + "' 2>/dev/null";
        std::FILE* p = ::popen(command.c_str(), "r");
        if (p == nullptr) return;
        char line[256] = {};
        if (std::fgets(line, sizeof line, p) != nullptr) path_ = line;
        if (::pclose(p) != 0) path_.clear();
        while (!path_.empty() && std::isspace(static_cast<unsigned char>(path_.back())))
            path_.pop_back();
    }
    ~loop_device() {
        // A device that cannot be detached stays attached to a file the test removes: nothing
        // else depends on it.
        if (!path_.empty() && std::system(("losetup --detach '" + path_ + "'").c_str()) != 0) {
            std::printf("could not detach %s\n", path_.c_str());
        }
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Decryption from an input whose size is not known beforehand (a FIFO, a block device) starts
// its threads in the middle of the input, past 4 MiB; the AES workers of the table path once
// took stale chunk numbers there and wrote wrong plaintext with status 0. Every AES path and
// thread count gives back the plaintext byte for byte. A loop device's length is whole 512-byte
// sectors, so that stream is too.
TEST_F(VarnixOnSpecialFiles, DecryptsAFifoAndABlockDeviceLikeAFile) {
    const std::string key = std::string(64, 'a');
    const bool emulated = children_run_under_emulator();
    // Every value AES_PATH takes, and the older AES_PORTABLE spelling of the table path.
    struct path_setting {
        const char* path_value;
        const char* aes_portable;
    };
    const path_setting paths[] = {
        {"table", nullptr}, {"constant-time", nullptr}, {"hardware", nullptr}, {nullptr, "1"}};
    std::vector<const char*> thread_counts = {"2", "16", nullptr};
    if (!emulated) thread_counts.insert(thread_counts.end(), {"1", "3", "7"});
    // The first fits whole sectors once encrypted; the second ends in a stolen block.
    const std::size_t lengths[] = {(std::size_t{10} << 20) + 1024 - 16, (std::size_t{9} << 20) + 5};

    for (const std::size_t len : lengths) {
        const bytes plain = random_bytes(len, static_cast<std::uint32_t>(len));
        write_file(dir_ / "plain", plain);
        {
            const tool_run enc = start_varnix(
                {(dir_ / "plain").string(), (dir_ / "stream").string(), "e", key}, dir_);
            ASSERT_EQ(wait_for(enc, std::chrono::seconds(120)), 0);
        }
        const bytes stream = read_file(dir_ / "stream");
        ASSERT_EQ(stream.size(), len + 16);
        const bool whole_sectors = stream.size() % 512 == 0;
        const loop_device device(dir_ / "stream");
        if (whole_sectors && device.path().empty()) {
            std::printf("no loop device here (losetup needs root): the FIFO alone\n");
        }

        for (const path_setting& p : paths) {
            for (const char* threads : thread_counts) {
                const ScopedEnvironment env({{"AES_PORTABLE", p.aes_portable},
                                             {"AES_PATH", p.path_value},
                                             {"AES_THREADS", threads}});
                const std::string setting =
                    std::string("AES_PATH ") + (p.path_value ? p.path_value : "unset") +
                    " AES_PORTABLE " + (p.aes_portable ? p.aes_portable : "unset") +
                    " AES_THREADS " + (threads ? threads : "unset");
                for (const bool from_device : {false, true}) {
                    if (from_device && (!whole_sectors || device.path().empty())) continue;
                    SCOPED_TRACE(setting + (from_device ? " loop device" : " FIFO") + " length " +
                                 std::to_string(len));
                    fs::remove(dir_ / "back");
                    fs::remove(dir_ / "fifo");
                    std::string input = device.path();
                    std::unique_ptr<fifo_feed> feed;
                    if (!from_device) {
                        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
                        input = (dir_ / "fifo").string();
                        feed = std::make_unique<fifo_feed>(dir_ / "fifo", stream);
                    }
                    const tool_run dec =
                        start_varnix({input, (dir_ / "back").string(), "d", key}, dir_);
                    const int status = wait_for(dec, std::chrono::seconds(120));
                    if (status == -1000) kill_child(dec.pid);
                    feed.reset();
                    EXPECT_EQ(status, 0);
                    EXPECT_TRUE(read_file(dir_ / "back") == plain) << "wrong plaintext";
                }
            }
        }
    }
}

// ---- Signals: the run's own output removed, nothing else, and the end with the signal ----

// What the process has written so far, all descriptors together (/proc/PID/io); 0 when unknown.
std::uintmax_t bytes_written(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
    if (f == nullptr) return 0;
    char line[128];
    std::uintmax_t n = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "wchar:", 6) == 0) n = std::strtoumax(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return n;
}

// A FIFO as input keeps a run half done for as long as the test likes: the tool has written what
// it could and waits for more.
class VarnixSignals : public VarnixOnSpecialFiles {
  protected:
    void SetUp() override {
        VarnixOnSpecialFiles::SetUp();
        // A tool that ended early must not take the test with it through a broken pipe.
        old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::mkfifo((dir_ / "in").c_str(), 0600), 0);
    }
    void TearDown() override {
        if (feed_ >= 0) ::close(feed_);
        ::signal(SIGPIPE, old_pipe_);
        VarnixOnSpecialFiles::TearDown();
    }

    // Starts the tool on the FIFO and opens the FIFO's writing end once the tool has it open.
    tool_run start(const std::string& out, const char* mode) {
        const tool_run run =
            start_varnix({(dir_ / "in").string(), out, mode, std::string(64, '9')}, dir_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (feed_ < 0 && std::chrono::steady_clock::now() < deadline) {
            feed_ = ::open((dir_ / "in").c_str(), O_WRONLY | O_NONBLOCK);
            if (feed_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GE(feed_, 0) << "the tool never opened its input";
        if (feed_ >= 0) ::fcntl(feed_, F_SETFL, 0);  // blocking from here on
        return run;
    }

    // Writes `n` bytes into the tool's input; false when it stopped reading.
    bool feed(std::size_t n) {
        const bytes data = random_bytes(n, static_cast<std::uint32_t>(n));
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(feed_, data.data() + done, n - done);
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }

    void end_input() {
        ::close(feed_);
        feed_ = -1;
    }

    // Waits until the run has written at least `n` bytes (its output has a name of its own, or
    // none, until the end).
    static bool writes_reach(pid_t pid, std::uintmax_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (bytes_written(pid) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    int feed_ = -1;
    void (*old_pipe_)(int) = SIG_DFL;
};

// 10 MiB in, more than 8 MiB out: past the size from which reading, AES and writing overlap on
// threads, whose signals the tool keeps away from them.
constexpr std::size_t half_job = 10u << 20;

TEST_F(VarnixSignals, SignalMidRunLeavesNoPartialOutputAndEndsWithIt) {
    struct signal_case {
        int sig;
        const char* mode;
        bool output_existed;
    };
    // clang-format off
    const signal_case cases[] = {
        {SIGINT, "e", false}, {SIGTERM, "d", true}, {SIGHUP, "e", true}, {SIGQUIT, "d", false},
        // Every other signal whose default ends a process, those of the fault group as another
        // process sends them. (SIGPIPE reaches these runs ignored, the fixture's own setting:
        // the reader of a pipe that goes away has a test of its own.)
        {SIGUSR1, "e", false}, {SIGUSR2, "d", true}, {SIGALRM, "e", true}, {SIGPROF, "d", false},
        {SIGXCPU, "e", false}, {SIGVTALRM, "d", true},
#ifdef SIGPWR
        {SIGPWR, "d", false},
#endif
#ifdef SIGSTKFLT
        {SIGSTKFLT, "e", true},
#endif
        {SIGABRT, "e", false}, {SIGSEGV, "d", true}, {SIGBUS, "e", false}, {SIGILL, "d", false},
        {SIGFPE, "e", true}, {SIGTRAP, "d", false}, {SIGSYS, "e", false},
    };
    // clang-format on
    for (const signal_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.sig << " mode " << c.mode);
        const fs::path out = dir_ / "out";
        fs::remove(out);
        if (c.output_existed) write_file(out, random_bytes(300, 3));  // the earlier output
        const bytes earlier = random_bytes(300, 3);
        const tool_run run = start(out.string(), c.mode);
        ASSERT_TRUE(feed(half_job));
        ASSERT_TRUE(writes_reach(run.pid, 8u << 20));
        ASSERT_EQ(::kill(run.pid, c.sig), 0);
        const int status = wait_for(run, std::chrono::seconds(20));
        if (status == -1000) kill_child(run.pid);
        end_input();
        EXPECT_EQ(status, -2000 - c.sig) << "not ended by the signal";
        if (c.output_existed) {
            EXPECT_TRUE(read_file(out) == earlier) << "the earlier output was changed";
        } else {
            EXPECT_FALSE(fs::exists(out)) << "the partial output was left";
        }
        // Beside the input and the output: only the run's captured standard streams.
        std::vector<std::string> left = names_in(dir_);
        const auto captured = [&](const std::string& name) {
            return name == fs::path(run.out_path).filename() ||
                   name == fs::path(run.err_path).filename();
        };
        left.erase(std::remove_if(left.begin(), left.end(), captured), left.end());
        EXPECT_EQ(left, c.output_existed ? (std::vector<std::string>{"in", "out"})
                                         : std::vector<std::string>{"in"})
            << "a file was left beside";
        EXPECT_EQ(read_text(run.out_path), "");
    }
}

// Limits set by the shell: a soft CPU limit (ulimit -S -t, below a higher hard one) sends SIGXCPU
// from the kernel, which ends the run as any other signal, its output removed; a write past the
// file-size limit (ulimit -f) is a failed write, -8, and the process goes on to report it.
TEST_F(VarnixOnSpecialFiles, ShellLimitsEndTheRunCleanly) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    const std::string key(32, '5');
    const fs::path out = dir_ / "out";
    const auto start_limited = [&](const std::string& limit, const std::string& input) {
        std::vector<std::string> argv = {"/usr/bin/prlimit", limit};
        for (const std::string& word : launched({VARNIX_PATH})) argv.push_back(word);
        argv.insert(argv.end(), {input, out.string(), "e", key});
        tool_run run;
        run.out_path = (dir_ / "stdout.txt").string();
        EXPECT_EQ(start_child(argv, 1, run.out_path, run.pid), 0);
        return run;
    };
    {
        // An endless input keeps the processor busy until the limit strikes.
        const tool_run run = start_limited("--cpu=1:30", "/dev/zero");
        const int status = wait_for(run, std::chrono::seconds(60));
        if (status == -1000) kill_child(run.pid);
        EXPECT_EQ(status, -2000 - SIGXCPU);
        EXPECT_FALSE(fs::exists(out)) << "the partial output was left";
        EXPECT_EQ(read_text(run.out_path), "");
    }
    {
        write_file(dir_ / "in", random_bytes(1u << 20, 4));
        const tool_run run = start_limited("--fsize=65536", (dir_ / "in").string());
        const int status = wait_for(run, std::chrono::seconds(60));
        if (status == -1000) kill_child(run.pid);
        EXPECT_EQ(status, -8);
        EXPECT_EQ(read_text(run.out_path), "Error writing to output file: " + out.string() + "\n");
        EXPECT_FALSE(fs::exists(out)) << "the partial output took the name";
    }
}

// A hangup that the run inherited as ignored (nohup) stays ignored: the run goes on to the end.
TEST_F(VarnixSignals, IgnoredHangupDoesNotCancel) {
    const fs::path out = dir_ / "out";
    void (*old_hup)(int) = ::signal(SIGHUP, SIG_IGN);
    const tool_run run = start(out.string(), "e");
    ::signal(SIGHUP, old_hup);
    ASSERT_TRUE(feed(half_job));
    ASSERT_TRUE(writes_reach(run.pid, 8u << 20));
    ASSERT_EQ(::kill(run.pid, SIGHUP), 0);
    ASSERT_TRUE(feed(1000));
    end_input();
    const int status = wait_for(run, std::chrono::seconds(20));
    if (status == -1000) kill_child(run.pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs::file_size(out), half_job + 1000 + 16);
}

// Only a regular file that this run opened under that name is removed: a device, a FIFO, the
// file behind /dev/stdout, and a file that took the output's name during the run all stay.
TEST_F(VarnixSignals, WhatIsNotTheRunsOwnFileStays) {
    // A device node of our own, a twin of /dev/null, so that a fault removes nothing the machine
    // needs; without the right to make one, /dev/null itself, which such a user cannot remove.
    fs::path device = dir_ / "null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device = "/dev/null";
    const fs::path fifo = dir_ / "fifo_out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path renamed = dir_ / "out";

    struct target {
        const char* what;
        std::string out;
        fs::path stays;
    };
    const target targets[] = {
        {"device", device.string(), device},
        {"fifo", fifo.string(), fifo},
        {"standard output", "/dev/stdout", dir_ / "stdout.txt"},
        {"name taken over", renamed.string(), renamed},
    };
    for (const target& t : targets) {
        SCOPED_TRACE(t.what);
        // Drains the FIFO output, which the tool cannot open before a reader comes.
        std::thread drain;
        if (t.out == fifo.string()) {
            drain = std::thread([&fifo] {
                const int fd = ::open(fifo.c_str(), O_RDONLY);
                char buf[65536];
                while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
                }
                if (fd >= 0) ::close(fd);
            });
        }
        const tool_run run = start(t.out, "e");
        ASSERT_TRUE(feed(half_job));
        if (t.out == renamed.string()) {
            ASSERT_TRUE(writes_reach(run.pid, 8u << 20));
            write_file(dir_ / "other", random_bytes(77, 4));
            fs::rename(dir_ / "other", renamed);
        } else {
            // The whole input taken in means the run is as far as the regular-file cases.
            ASSERT_TRUE(feed(1));
        }
        ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
        const int status = wait_for(run, std::chrono::seconds(20));
        if (status == -1000) kill_child(run.pid);
        end_input();
        if (drain.joinable()) drain.join();
        EXPECT_EQ(status, -2000 - SIGTERM);
        EXPECT_TRUE(fs::exists(fs::symlink_status(t.stays))) << t.stays;
        if (t.out == renamed.string()) {
            EXPECT_EQ(fs::file_size(renamed), 77u);
        }
    }
}

// ---- SIGKILL: whole or absent ----

// The plaintext of a candidate encrypted stream, decrypted here.
bytes decrypted_here(const bytes& stream, const std::string& key) {
    bytes key_bytes;
    for (std::size_t i = 0; i + 1 < key.size(); i += 2)
        key_bytes.push_back(static_cast<std::uint8_t>(std::stoi(key.substr(i, 2), nullptr, 16)));
    aes::dec_schedule dec{};
    if (aes::expand_dec_key(key_bytes.data(), static_cast<unsigned>(key_bytes.size()), &dec) != 0)
        return {};
    std::FILE* in = input_with(stream);
    std::FILE* out = std::tmpfile();
    const int rc = decrypt_stream(in, out, &dec);
    const bytes plain = rc == 0 ? contents_of(out) : bytes{};
    std::fclose(in);
    std::fclose(out);
    return plain;
}

// SIGKILL cannot be caught: runs killed at instants spread over a whole run (its reading, its
// AES work, the sync, the swap) on every AES path, on both ways to a new name (unnamed and
// hidden), with and without an earlier output. The output's name holds the earlier bytes, or
// nothing, or the whole new output, never a part; whatever a kill leaves beside it is a hidden
// file of the tool's, and the next whole run into the same output leaves the folder holding the
// input and the output alone.
TEST_F(VarnixOnSpecialFiles, SigkillLeavesTheEarlierOutputOrTheWholeNewOne) {
    const std::string key = std::string(32, '3') + std::string(32, 'c');
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    const fs::path in = work / "in";
    const fs::path out = work / "out";
    const std::size_t len = (std::size_t{6} << 20) + 5;
    const bytes plain = random_bytes(len, 77);
    const bytes earlier = random_bytes(300, 78);

    struct path_setting {
        const char* path_value;
        const char* aes_portable;
    };
    const path_setting paths[] = {
        {"table", nullptr}, {"constant-time", nullptr}, {"hardware", nullptr}, {nullptr, "1"}};
    const std::pair<const char*, std::string> tools[] = {{"unnamed", VARNIX_PATH},
                                                         {"hidden name", VARNIX_HIDDEN_NAME_PATH}};
    constexpr int kills_per_case = 4;

    const auto run_tool = [&](const std::string& tool, const char* mode) {
        std::vector<std::string> argv = launched({tool});
        argv.insert(argv.end(), {in.string(), out.string(), mode, key});
        tool_run run;
        run.out_path = (dir_ / "stdout.txt").string();
        EXPECT_EQ(start_child(argv, 1, run.out_path, run.pid), 0);
        return run;
    };
    const auto only_in_and_out = [&] {
        return names_in(work) == std::vector<std::string>{"in", "out"};
    };

    int kills = 0;
    int absent = 0;
    int kept = 0;
    int whole = 0;
    int left_beside = 0;
    std::vector<std::string> mixed;
    bytes sealed;
    for (const path_setting& p : paths) {
        const ScopedEnvironment env({{"AES_PORTABLE", p.aes_portable}, {"AES_PATH", p.path_value}});
        for (const auto& [tool_name, tool] : tools) {
            for (const char* mode : {"e", "d"}) {
                const bool encrypting = mode[0] == 'e';
                if (!encrypting) write_file(in, sealed);
                if (encrypting) write_file(in, plain);
                // One whole run: its time spreads the kills, and it is the earlier stream for
                // the decryptions.
                fs::remove(out);
                const auto started = std::chrono::steady_clock::now();
                const tool_run clean = run_tool(tool, mode);
                ASSERT_EQ(wait_for(clean, std::chrono::seconds(120)), 0);
                const auto took = std::chrono::steady_clock::now() - started;
                if (encrypting) sealed = read_file(out);
                ASSERT_EQ(read_file(out).size(), encrypting ? len + 16 : len);

                for (const bool has_earlier : {false, true}) {
                    for (int k = 0; k < kills_per_case; ++k) {
                        const std::string what =
                            std::string(p.path_value ? p.path_value : "AES_PORTABLE") + " " +
                            tool_name + " " + mode +
                            (has_earlier ? " over an earlier output" : " new") + " kill " +
                            std::to_string(k);
                        SCOPED_TRACE(what);
                        if (has_earlier) {
                            write_file(out, earlier);
                        } else {
                            fs::remove(out);
                        }
                        // From the start to a little past the clean run's end.
                        const auto delay = took * (2 * k + 1) * 11 / (2 * kills_per_case * 10);
                        const tool_run run = run_tool(tool, mode);
                        std::this_thread::sleep_for(delay);
                        ::kill(run.pid, SIGKILL);
                        int wait_status = 0;
                        ::waitpid(run.pid, &wait_status, 0);
                        ++kills;

                        std::error_code ec;
                        const bool exists = fs::exists(out, ec);
                        const bytes now = exists ? read_file(out) : bytes{};
                        if (!exists && !has_earlier) {
                            ++absent;
                        } else if (exists && has_earlier && now == earlier) {
                            ++kept;
                        } else if (exists && (encrypting ? now.size() == len + 16 &&
                                                               decrypted_here(now, key) == plain
                                                         : now == plain)) {
                            ++whole;
                        } else {
                            mixed.push_back(what + ": " + std::to_string(now.size()) + " bytes");
                        }
                        for (const std::string& name : names_in(work)) {
                            if (name != "in" && name != "out") ++left_beside;
                            EXPECT_TRUE(name == "in" || name == "out" ||
                                        (name.rfind(".out.", 0) == 0 && name.size() > 11 &&
                                         name.substr(name.size() - 11) == ".varnix-tmp"))
                                << name;
                        }
                        const tool_run next = run_tool(tool, mode);
                        EXPECT_EQ(wait_for(next, std::chrono::seconds(120)), 0);
                        EXPECT_TRUE(only_in_and_out()) << "left beside the output";
                    }
                }
            }
        }
    }
    std::printf(
        "%d kills: %d no output, %d the earlier output, %d the whole new output; %d hidden "
        "files left beside it\n",
        kills, absent, kept, whole, left_beside);
    EXPECT_GE(kills, 50);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " partial outputs, the first: " << mixed.front();
}

}  // namespace
