// SPDX-License-Identifier: MIT
// Ostrel killed without warning (SIGKILL) at random instants, during a put-back and during a
// recovery, then recovered both ways from copies of what the kill left, against libcrypto's
// AES-256; sectors cut after each number of blocks; the codes for another key and for a journal
// that does not fit; where the journal lives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aes/aes.h"
#include "ostrel/command.h"
#include "ostrel/journal.h"
#include "ostrel/test_hooks.h"
#include "platform/test_hooks.h"
#include "tests/support/aes_path_name.h"
#include "tests/support/aes_path_util.h"
#include "tests/support/command_call.h"
#include "tests/support/journal_copy.h"
#include "tests/support/journal_faults.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/step_seam.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace fs = std::filesystem;

namespace {

const std::string key = "crash key";
const std::string suffix = ".ostrel-journal";

// Small zones, windows and slices, so a file of a few MiB has dozens of zones and every seam
// between them is met.
constexpr std::uint64_t zone = 64 * 1024;
constexpr std::uint64_t test_length = 2 * 1024 * 1024 + 21;  // with a tail step

void small_geometry() {
    mapped_transform_seams& m = ostrel_test_hooks.mapped_transform;
    m = mapped_transform_seams{};
    m.zone_bytes = zone;
    m.window_bytes = 4 * zone;
    m.slice_bytes = 8 * 1024;
    m.step_bytes = 512;
    m.parallel_from = 1;
}

// A folder on tmpfs where there is one: the run syncs every zone, which a disk makes slow.
fs::path crash_folder() {
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path dir =
            shm / ("ostrel_crash_" + std::to_string(std::random_device{}()) + "_" + info->name());
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        return dir;
    }
    return make_test_folder("ostrel_crash");
}

struct child_options {
    std::string threads;  // AES_THREADS; empty: unset
    aes::aes_path path = aes::aes_path::portable;
    unsigned pause_us = 20;
    std::int64_t kill_at = -1;
    std::string err_path;  // where the child's standard error goes; empty: nowhere
};

std::vector<std::string> command(bool encrypt, const std::string& key_text, const fs::path& file) {
    std::vector<std::string> args{"ostrel"};
    if (encrypt) args.push_back("-e");
    args.insert(args.end(), {"-k", key_text, file.string()});
    return args;
}

// Ostrel in a child with the small geometry and slowed steps; its standard error is dropped.
pid_t start_child(std::vector<std::string> args, const child_options& o) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    small_geometry();
    ostrel_test_hooks.mapped_transform.after_step = slow_step;
    step_pause_us = o.pause_us;
    kill_at_step = o.kill_at;
    step_count = 0;  // counted afresh, whatever this process counted before the fork
    (void)aes::select_aes_path(o.path);
    if (o.threads.empty()) {
        ::unsetenv("AES_THREADS");
    } else {
        ::setenv("AES_THREADS", o.threads.c_str(), 1);
    }
    if (std::freopen(o.err_path.empty() ? "/dev/null" : o.err_path.c_str(), "w", stderr) != nullptr)
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::vector<char*> argv = writable_argv(args);
    ::_exit(run_ostrel(static_cast<int>(args.size()), argv.data()));
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Ostrel in this process at its default sizes; its standard error in `err`.
int ostrel(bool encrypt, const std::string& key_text, const fs::path& file, std::string& err) {
    ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
    return call_capturing(standard_stream::err, run_ostrel, command(encrypt, key_text, file), err);
}

// What a kill left, copied into `to` (the file and its journal, same names), the journal that of
// the copy.
void copy_state(const fs::path& file, const fs::path& to) {
    fs::create_directories(to);
    fs::copy_file(file, to / file.filename(), fs::copy_options::overwrite_existing);
    if (fs::exists(journal_of(file))) {
        fs::copy_file(journal_of(file), to / journal_of(file).filename(),
                      fs::copy_options::overwrite_existing);
        adopt_journal(to / journal_of(file).filename(), to / file.filename());
    }
}

class OstrelCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = crash_folder();
        copies = dir.string() + "_copies";
        fs::create_directories(copies);
        file = dir / "f";
        plain = random_bytes(test_length, 5);
        cipher = oracle_stealing_encrypt(padded_key(key), plain);
    }
    void TearDown() override {
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        clear_journal_faults();
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(copies, ec);
    }

    // From copies of the state at `file`, -e gives the whole encryption and no -e the plain
    // file, each with one line and status 0, nothing left beside it. A state without a journal
    // must be one whole state already. True when there was a journal.
    bool recovers_both_ways(const fs::path& state_of, const std::string& trace) {
        SCOPED_TRACE(trace);
        if (!fs::exists(journal_of(state_of))) {
            const bytes now = read_file(state_of);
            EXPECT_TRUE(now == plain || now == cipher) << "no journal, and a mixed file";
            return false;
        }
        for (const bool encrypt : {true, false}) {
            const fs::path copy = copies / (encrypt ? "enc" : "dec");
            fs::remove_all(copy);
            copy_state(state_of, copy);
            std::string err;
            EXPECT_EQ(ostrel(encrypt, key, copy / "f", err), 0) << err;
            EXPECT_TRUE(read_file(copy / "f") == (encrypt ? cipher : plain))
                << (encrypt ? "-e" : "no -e") << ": " << err;
            EXPECT_EQ(names_in(copy), std::vector<std::string>{"f"});
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.rfind("Recovered ", 0), 0u) << err;
        }
        return true;
    }

    fs::path dir;
    fs::path copies;  // where the recoveries work
    fs::path file;
    bytes plain;
    bytes cipher;
};

struct kill_case {
    const char* threads;
    bool encrypt;  // the killed run's direction
};

// An unkilled child's run time, so the kills fall across the whole of a run.
std::chrono::microseconds run_time(const fs::path& file, const bytes& start, bool encrypt,
                                   const child_options& o) {
    write_file(file, start);
    // A killed run's lock on the file can outlive the wait for it by a moment under load (the
    // kernel releases it as the last thread's files go): wait until it can be taken.
    for (int tries = 0; tries < 200; ++tries) {
        const int fd = ::open(file.c_str(), O_RDWR);
        const bool free_now = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        if (free_now) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child_options with_err = o;
    with_err.err_path = file.string() + ".err";
    const auto t0 = std::chrono::steady_clock::now();
    const int status = wait_for(start_child(command(encrypt, key, file), with_err));
    const bytes err = read_file(with_err.err_path);
    fs::remove(with_err.err_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ": " << std::string(err.begin(), err.end());
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
}

TEST_F(OstrelCrash, KilledAtRandomInstantsRecoversEitherWay) {
    const kill_case cases[] = {{"1", true}, {"3", false}, {"", true}, {"3", true}, {"1", false}};
    std::mt19937 rng(2024);
    int mid_run = 0;
    int kills = 0;
    for (const aes::aes_path path : available_aes_paths()) {
        for (const kill_case& c : cases) {
            const std::string trace = std::string(aes_path_name(path)) +
                                      ", AES_THREADS=" + c.threads +
                                      (c.encrypt ? ", -e" : ", decrypting");
            SCOPED_TRACE(trace);
            child_options o;
            o.threads = c.threads;
            o.path = path;
            const bytes& start = c.encrypt ? plain : cipher;
            // The complete run gives the model's bytes and leaves nothing beside the file.
            const auto full = run_time(file, start, c.encrypt, o);
            EXPECT_TRUE(read_file(file) == (c.encrypt ? cipher : plain));
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"f"});
            for (int k = 0; k < 8; ++k) {
                write_file(file, start);
                std::uniform_int_distribution<long> when(0, full.count() * 11 / 10);
                const pid_t pid = start_child(command(c.encrypt, key, file), o);
                std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
                ::kill(pid, SIGKILL);
                (void)wait_for(pid);
                ++kills;
                if (recovers_both_ways(file, trace + ", kill " + std::to_string(k))) ++mid_run;
                fs::remove(journal_of(file));
            }
        }
    }
    // Most kills must land inside a run, or the test would show nothing.
    EXPECT_GE(mid_run * 2, kills);
}

// SIGINT starts the put-back; a SIGKILL during it leaves put-back records to recover from.
TEST_F(OstrelCrash, KilledDuringAPutBack) {
    std::mt19937 rng(77);
    child_options o;
    o.threads = "2";
    o.path = aes::active_aes_path();
    const auto full = run_time(file, plain, true, o);
    int mid_run = 0;
    for (int k = 0; k < 12; ++k) {
        write_file(file, plain);
        std::uniform_int_distribution<long> when(full.count() / 10, full.count() * 8 / 10);
        const auto first = std::chrono::microseconds(when(rng));
        const pid_t pid = start_child(command(true, key, file), o);
        std::this_thread::sleep_for(first);
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(first / 2);
        ::kill(pid, SIGKILL);
        (void)wait_for(pid);
        if (recovers_both_ways(file, "put-back kill " + std::to_string(k))) ++mid_run;
        fs::remove(journal_of(file));
    }
    EXPECT_GE(mid_run, 4);
}

// A recovery killed in turn is recovered by the next run, to either state.
TEST_F(OstrelCrash, KilledDuringARecovery) {
    std::mt19937 rng(99);
    child_options o;
    o.threads = "3";
    o.path = aes::active_aes_path();
    int recovered = 0;
    for (int k = 0; k < 10; ++k) {
        write_file(file, plain);
        o.kill_at = 300 + 150 * k;  // somewhere in the first run
        (void)wait_for(start_child(command(true, key, file), o));
        ASSERT_TRUE(fs::exists(journal_of(file)));
        // The recovery, slowed, killed at a random step of its own.
        child_options r = o;
        r.kill_at = std::uniform_int_distribution<int>(0, 1200)(rng);
        const bool to_encrypted = k % 2 == 0;
        (void)wait_for(start_child(command(to_encrypted, key, file), r));
        if (recovers_both_ways(file, "recovery kill " + std::to_string(k))) ++recovered;
        fs::remove(journal_of(file));
    }
    EXPECT_GE(recovered, 5);
}

// A killed state whose recorded range (the zone being written back and the one being moved) is
// cut in one sector of each zone after k blocks, k = 0 to 32, the older zone's other sectors each
// old or new: every k is recovered both ways, and so is the newer zone alone under a record of
// the first journal version; sectors that no run could have left are code 10, nothing changed.
TEST_F(OstrelCrash, ASectorCutAfterEachNumberOfBlocks) {
    child_options o;
    o.threads = "1";
    o.kill_at = 1000;  // one sector a step: sector 1000 of the file, in zone 7
    write_file(file, plain);
    (void)wait_for(start_child(command(true, key, file), o));
    ASSERT_TRUE(fs::exists(journal_of(file)));
    journal_file j;
    ASSERT_EQ(j.open(journal_of(file).string()), journal_file::read_result::ok);
    const journal_header header = j.header();
    const journal_record record = j.latest();
    j.close();
    const std::uint64_t zone_start = 1000 * 512 / zone * zone;
    ASSERT_EQ(record.zone_start, zone_start - zone);
    ASSERT_EQ(record.zone_end, zone_start + zone);
    const bytes killed = read_file(file);
    const fs::path saved = copies / "saved";
    copy_state(file, saved);
    const bytes journal = read_file(saved / "f.ostrel-journal");
    // The same moment under the first version: one-zone slots, the older zone durable.
    journal_header h1 = header;
    h1.version = 1;
    bytes journal1(journal_file_bytes(h1.zone_bytes), 0);
    encode_header(h1, journal1.data());
    journal_record r1 = record;
    r1.zone_start = zone_start;
    r1.checks.erase(r1.checks.begin(), r1.checks.begin() + zone / 512);
    ASSERT_TRUE(
        encode_record(r1, journal1.data() + journal_header_size, record_slot_size(zone), 1));

    const std::uint64_t sector = zone_start + 3 * 512;  // one in the zone being moved
    std::mt19937 rng(5);
    for (const bool first_version : {false, true}) {
        for (int k = 0; k <= 32; ++k) {
            // The moving zone: sectors before `sector` done, `sector` cut after k blocks, the
            // rest as they were. The older one (version 2) likewise cut at the same place,
            // its other sectors written back or not.
            bytes state = killed;
            for (std::uint64_t at = zone_start; at < zone_start + zone; ++at)
                state[at] =
                    at < sector + 16 * static_cast<std::uint64_t>(k) ? cipher[at] : plain[at];
            if (!first_version) {
                for (std::uint64_t at = zone_start - zone; at < zone_start; at += 512) {
                    const bool cut = at == sector - zone;
                    const std::uint64_t done = cut              ? 16 * static_cast<std::uint64_t>(k)
                                               : rng() % 2 == 0 ? 512
                                                                : 0;
                    for (std::uint64_t b = 0; b < 512; ++b)
                        state[at + b] = b < done ? cipher[at + b] : plain[at + b];
                }
            }
            write_file(file, state);
            write_file(journal_of(file), first_version ? journal1 : journal);
            recovers_both_ways(file, std::string(first_version ? "version 1, " : "") +
                                         "cut after " + std::to_string(k) + " blocks");
        }
    }
    struct misfit {
        const char* what;
        void (*spoil)(bytes& state, const bytes& plain, const bytes& cipher, std::uint64_t at);
    };
    const misfit misfits[] = {
        {"new blocks after old ones",
         [](bytes& s, const bytes& p, const bytes& c, std::uint64_t at) {
             for (std::uint64_t i = at; i < at + 512; ++i) s[i] = i < at + 256 ? p[i] : c[i];
         }},
        {"one byte changed",
         [](bytes& s, const bytes&, const bytes&, std::uint64_t at) { s[at + 100] ^= 1; }},
    };
    for (const misfit& m : misfits) {
        SCOPED_TRACE(m.what);
        bytes state = killed;
        m.spoil(state, plain, cipher, sector);
        write_file(file, state);
        fs::copy_file(saved / "f.ostrel-journal", journal_of(file),
                      fs::copy_options::overwrite_existing);
        adopt_journal(journal_of(file), file);
        const bytes journal_before = read_file(journal_of(file));
        for (const bool encrypt : {true, false}) {
            std::string err;
            EXPECT_EQ(ostrel(encrypt, key, file, err), 10);
            EXPECT_NE(err.find(journal_of(file).string()), std::string::npos) << err;
            EXPECT_NE(err.find("fits no state"), std::string::npos) << err;
            EXPECT_TRUE(read_file(file) == state);
            EXPECT_TRUE(read_file(journal_of(file)) == journal_before);
        }
    }
}

// Codes 9 and 10, each cause: nothing changes, the journal stays.
TEST_F(OstrelCrash, AnotherKeyIsNineAJournalThatDoesNotFitIsTen) {
    child_options o;
    o.threads = "1";
    o.kill_at = 2500;
    write_file(file, plain);
    (void)wait_for(start_child(command(true, key, file), o));
    ASSERT_TRUE(fs::exists(journal_of(file)));
    const bytes killed = read_file(file);
    const bytes journal = read_file(journal_of(file));
    struct refusal {
        const char* what;
        const char* key_text;
        int code;
        const char* text;
        void (*spoil)(const fs::path& file, const fs::path& journal);
    };
    const refusal cases[] = {
        {"another key", "another key", 9,
         "an interrupted run of this file needs the key it was started with\n", nullptr},
        {"a longer file", key.c_str(), 10, "its length differs",
         [](const fs::path& f, const fs::path&) {
             bytes b = read_file(f);
             b.push_back(0);
             write_file(f, b);
         }},
        {"a shorter file", key.c_str(), 10, "its length differs",
         [](const fs::path& f, const fs::path&) { fs::resize_file(f, fs::file_size(f) - 16); }},
        {"a spoiled header", key.c_str(), 10, "cannot be read",
         [](const fs::path&, const fs::path& jp) {
             bytes b = read_file(jp);
             b[20] ^= 0xff;
             write_file(jp, b);
         }},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, killed);
        write_file(journal_of(file), journal);
        if (c.spoil != nullptr) c.spoil(file, journal_of(file));
        const bytes file_before = read_file(file);
        const bytes journal_before = read_file(journal_of(file));
        for (const bool encrypt : {true, false}) {
            std::string err;
            EXPECT_EQ(ostrel(encrypt, c.key_text, file, err), c.code) << err;
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
            if (c.code == 10) {
                EXPECT_NE(err.find(journal_of(file).string()), std::string::npos);
            }
            EXPECT_TRUE(read_file(file) == file_before);
            EXPECT_TRUE(read_file(journal_of(file)) == journal_before);
        }
    }
    // With the right key after all, the same state recovers.
    write_file(file, killed);
    write_file(journal_of(file), journal);
    recovers_both_ways(file, "the right key");
}

// The journal lies beside the file the links lead to, follows a rename of the file within its
// folder, and goes to the state folder where the name would be too long.
TEST_F(OstrelCrash, JournalPlacesAfterACrash) {
    child_options o;
    o.threads = "1";
    o.kill_at = 1700;
    // Killed through a symbolic link from another folder; recovered through the real name.
    fs::create_directories(dir / "links");
    write_file(file, plain);
    fs::create_symlink(file, dir / "links" / "alias");
    (void)wait_for(start_child(command(true, key, dir / "links" / "alias"), o));
    EXPECT_TRUE(fs::exists(journal_of(file)));
    EXPECT_EQ(names_in(dir / "links"), std::vector<std::string>{"alias"});
    fs::remove(dir / "links" / "alias");
    recovers_both_ways(file, "through a link");

    // Renamed after the crash: found in its folder by content.
    fs::remove(journal_of(file));
    write_file(file, plain);
    (void)wait_for(start_child(command(true, key, file), o));
    fs::rename(file, dir / "renamed");
    std::string err;
    EXPECT_EQ(ostrel(true, key, dir / "renamed", err), 0) << err;
    EXPECT_TRUE(read_file(dir / "renamed") == cipher) << err;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"links", "renamed"}));
    fs::remove(dir / "renamed");

    // A name with no room for the suffix: the journal goes to the state folder.
    const fs::path state = dir / "state";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    const fs::path long_file = dir / std::string(250, 'n');
    write_file(long_file, plain);
    (void)wait_for(start_child(command(true, key, long_file), o));
    const auto journals = names_in(state / "ostrel");
    EXPECT_EQ(journals.size(), 1u);
    EXPECT_EQ(ostrel(false, key, long_file, err), 0) << err;
    EXPECT_TRUE(read_file(long_file) == plain) << err;
    EXPECT_TRUE(names_in(state / "ostrel").empty());
    // Neither place: the run goes ahead, unprotected, and says so.
    ::setenv("XDG_STATE_HOME", (long_file.string() + "/nowhere").c_str(), 1);
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", long_file.c_str(), 1);
    EXPECT_EQ(ostrel(true, key, long_file, err), 0);
    EXPECT_EQ(err,
              "Not protected against a crash: no journal could be made beside the file or "
              "in the state folder\n");
    EXPECT_TRUE(read_file(long_file) == cipher);
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", home.c_str(), 1);
}

// A journal record that cannot be written or synced, or a zone that cannot be synced, once a
// block has moved: the run stops there (no block moves without a record), code 7, and the journal
// stays, describing the file, so the next run recovers it either way, also when the flush after
// fails. A record failing before any block moved (record 0, or the first move's): code 11, the
// file as it was, no journal.
// (The blocks once went back without records, and a kill or a failed flush during that left a
// journal that the next run followed into a mix.)
TEST_F(OstrelCrash, AFailingJournalStopsTheRunWithItsJournal) {
    struct failure {
        int records;       // records written before one fails (-1: none fails)
        int record_syncs;  // records synced before one's sync fails, its bytes written
        int syncs;         // zone syncs before one fails
        bool flush_fails;
    };
    // Record 0, the first move's, some in the run, the last ones; the first zone's sync, a later
    // one, the last whole zone's, the tail's.
    const failure cases[] = {{0, -1, -1, false}, {-1, 0, -1, false},  {1, -1, -1, false},
                             {5, -1, -1, false}, {31, -1, -1, false}, {32, -1, -1, false},
                             {-1, 1, -1, false}, {-1, 32, -1, false}, {-1, -1, 0, false},
                             {-1, -1, 4, false}, {-1, -1, 31, false}, {-1, -1, 32, false},
                             {5, -1, -1, true},  {-1, -1, 4, true},   {0, -1, -1, true}};
    for (const bool encrypt : {true, false}) {
        for (const failure& f : cases) {
            SCOPED_TRACE(std::to_string(f.records) + " records, " + std::to_string(f.record_syncs) +
                         " record syncs, " + std::to_string(f.syncs) + " zone syncs" +
                         (f.flush_fails ? ", the flush fails" : "") + (encrypt ? ", -e" : ""));
            const bytes& start = encrypt ? plain : cipher;
            write_file(file, start);
            small_geometry();
            platform::test_hooks.journal_writes_left = f.records;
            platform::test_hooks.view_syncs_left = f.syncs;
            platform::test_hooks.journal_syncs_left = f.record_syncs;
            if (f.flush_fails)
                ostrel_test_hooks.flush_file = [](platform::mapped_file&) { return false; };
            std::string err;
            const int code =
                call_capturing(standard_stream::err, run_ostrel, command(encrypt, key, file), err);
            ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
            ostrel_test_hooks.flush_file = platform::sync_file;
            clear_journal_faults();
            // Record 0 (the first zone's checks) and the first move's record are both written
            // before any block moves, and made durable in one sync, the journal's first.
            const bool before_any_move = f.records == 0 || f.records == 1 || f.record_syncs == 0;
            if (before_any_move) {
                EXPECT_EQ(code, f.flush_fails ? 4 : 11);
                EXPECT_EQ(err, f.flush_fails ? "Could not unmap view of file."
                                             : "The crash journal could not be written: every "
                                               "block was put back, the file is as it was\n");
                EXPECT_TRUE(read_file(file) == start);
                if (!f.flush_fails) {
                    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f"});
                }
            } else {
                EXPECT_EQ(code, 7);
                EXPECT_EQ(err,
                          "Stopped, and the blocks could not all be put back: the file is now "
                          "partly transformed\n");
                EXPECT_TRUE(fs::exists(journal_of(file)));
            }
            // Whatever is left beside the file takes it to either whole state.
            recovers_both_ways(file, "after the failure");
            fs::remove(journal_of(file));
        }
    }
}

// ---- A file cut short after a code-6 stop ----

// What the recovery of a file cut to `length` must give: every byte before `left_from` in the
// state asked for, the file's own tail step included when nothing is left (the model of the
// plain file that was kept), and from `left_from` on the bytes as they were found.
bytes cut_model(const bytes& plain, const bytes& found, std::uint64_t length,
                std::uint64_t left_from, bool encrypt) {
    const std::uint64_t good = std::min(length, left_from);
    const bytes kept(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(good));
    bytes out = encrypt && good > 0 ? oracle_stealing_encrypt(padded_key(key), kept) : kept;
    out.insert(out.end(), found.begin() + static_cast<std::ptrdiff_t>(good), found.end());
    return out;
}

constexpr std::uint64_t keeps_all = ~std::uint64_t{0};

// The cut file `found` with `journal` beside it, recovered to one state: status 0, the model's
// bytes, nothing left beside the file. Returns the recovery's line.
std::string recover_cut(const fs::path& file, const bytes& plain, const bytes& found,
                        const bytes& journal, std::uint64_t left_from, bool encrypt) {
    write_file(file, found);
    write_file(journal_of(file), journal);
    std::string err;
    EXPECT_EQ(ostrel(encrypt, key, file, err), 0) << err;
    EXPECT_TRUE(read_file(file) == cut_model(plain, found, found.size(), left_from, encrypt))
        << (encrypt ? "-e" : "no -e") << ": " << err;
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"f"});
    return err;
}

struct cut_case {
    const char* what;
    std::uint64_t length;
    // Where the bytes left as found begin, when the run encrypted and when it decrypted.
    std::uint64_t left_encrypting;
    std::uint64_t left_decrypting;
};

// Killed at step 1000 with one thread (sector 1000 done), so the zone moving is zone 7,
// [458752, 524288), done up to byte 512512; the record covers zone 6 before it too, from 393216.
// The file has 21 bytes of tail step at 2097152.
constexpr std::uint64_t tail_at = test_length - 21;
// clang-format off
const cut_case cut_cases[] = {
    {"in the zone, a sector boundary, done",        468992,          keeps_all, keeps_all},
    {"in the zone, a sector cut, done",             468992 + 100,    468992,    468992},
    {"in the zone, a sector boundary, not done",    514048,          keeps_all, keeps_all},
    {"in the zone, a sector cut, not done",         514048 + 40,     514048,    514048},
    {"at the zone's start",                         458752,          keeps_all, keeps_all},
    {"in the zone before it, a sector cut",         453632 + 7,      453632,    453632},
    {"before the record, a block cut",              388096 + 7,      388096,    keeps_all},
    {"before the record, a block boundary",         388112,          keeps_all, keeps_all},
    {"after the zone, a block cut",                 526848 + 9,      keeps_all, 526848},
    {"in the old tail step",                        test_length - 3, keeps_all, tail_at},
    {"the old tail step's whole block",             test_length - 5, keeps_all, tail_at},
    {"under one block",                             9,               0,         0},
};
// clang-format on

// The state a run stopped with code 6 leaves, its journal's newest record saying so: a run killed
// part way through zone 7 with that record marked.
struct cut_fixture {
    bytes file;
    bytes journal;
};

cut_fixture code_six_state(const fs::path& file, const bytes& start, bool run_encrypts) {
    child_options o;
    o.threads = "1";
    o.kill_at = 1000;
    write_file(file, start);
    (void)wait_for(start_child(command(run_encrypts, key, file), o));
    journal_file j;
    EXPECT_EQ(j.open(journal_of(file).string()), journal_file::read_result::ok);
    // Zone 7 moving, zone 6 before it still in the record while its pages are written back.
    EXPECT_EQ(j.latest().zone_start, 393216u);
    EXPECT_EQ(j.latest().zone_end, 524288u);
    journal_record r = j.latest();
    r.reason = REASON_FILE_CHANGED;
    EXPECT_TRUE(j.write_record(r));
    j.close();
    cut_fixture f{read_file(file), read_file(journal_of(file))};
    fs::remove(journal_of(file));
    return f;
}

// A file cut short after a code-6 stop keeps every block it still holds whole: brought to either
// state, the bytes the journal cannot tell (or whose block was cut away) left as they were and
// named in the one line, nothing beside the file afterwards.
TEST_F(OstrelCrash, AFileCutShortAfterCodeSixRecoversWhatItKept) {
    for (const bool run_encrypts : {true, false}) {
        SCOPED_TRACE(run_encrypts ? "the run encrypted" : "the run decrypted");
        const cut_fixture fixture =
            code_six_state(file, run_encrypts ? plain : cipher, run_encrypts);
        ASSERT_FALSE(fixture.journal.empty());
        for (const cut_case& c : cut_cases) {
            SCOPED_TRACE(c.what);
            const std::uint64_t left = run_encrypts ? c.left_encrypting : c.left_decrypting;
            for (const bool encrypt : {true, false}) {
                const bytes found(fixture.file.begin(),
                                  fixture.file.begin() + static_cast<std::ptrdiff_t>(c.length));
                const std::string err =
                    recover_cut(file, plain, found, fixture.journal, left, encrypt);
                EXPECT_EQ(err.rfind("Recovered a run stopped because the file changed", 0), 0u)
                    << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
                const std::string named = ", but bytes " + std::to_string(left) + " to " +
                                          std::to_string(c.length) + " were left as they were";
                // Under one block, plain bytes are only left when they cannot be encrypted.
                const bool plain_anyway = c.length < 16 && !run_encrypts && !encrypt;
                EXPECT_EQ(err.find(named) != std::string::npos, left != keeps_all && !plain_anyway)
                    << err;
            }
        }
        // Longer than recorded is still code 10, and so is a shorter file whose record does not
        // say the file changed.
        bytes longer = fixture.file;
        longer.push_back(0);
        const bytes shorter(fixture.file.begin(), fixture.file.begin() + 468992);
        for (const bool marked : {true, false}) {
            for (const bytes* state : std::initializer_list<const bytes*>{&longer, &shorter}) {
                if (marked && state == &shorter) continue;
                write_file(file, *state);
                write_file(journal_of(file), fixture.journal);
                if (!marked) {
                    journal_file j;
                    ASSERT_EQ(j.open(journal_of(file).string()), journal_file::read_result::ok);
                    journal_record r = j.latest();
                    r.reason = REASON_SIGNAL;
                    ASSERT_TRUE(j.write_record(r));
                }
                const bytes journal_before = read_file(journal_of(file));
                std::string err;
                EXPECT_EQ(ostrel(true, key, file, err), 10) << err;
                EXPECT_NE(err.find("its length differs"), std::string::npos) << err;
                EXPECT_TRUE(read_file(file) == *state);
                EXPECT_TRUE(read_file(journal_of(file)) == journal_before);
            }
        }
        fs::remove(journal_of(file));
    }
}

// Stopped with code 6 while putting blocks back: SIGINT after step 1000, the stop in zone 4's
// put-back (step 1450), the record marked as a run leaves it when a page goes there.
void signal_then_stop(std::uint64_t) {
    const std::int64_t n = step_count.fetch_add(1);
    if (n == 1000) ::raise(SIGINT);
    if (n == 1450) ::raise(SIGKILL);
}

TEST_F(OstrelCrash, AFileCutShortAfterCodeSixInAPutBackRecoversWhatItKept) {
    // Zone 4, [262144, 327680), is going back: its first 43 sectors are back.
    // clang-format off
    const cut_case cases[] = {
        {"in the zone, a sector boundary, back",     272384,       keeps_all, keeps_all},
        {"in the zone, a sector cut",                272384 + 100, 272384,    272384},
        {"in the zone, a sector boundary, not back", 292864,       keeps_all, keeps_all},
        {"before the zone, a block cut",             200000 + 7,   200000,    keeps_all},
        {"after the zone, a block cut",              400000 + 9,   keeps_all, 400000},
    };
    // clang-format on
    for (const bool run_encrypts : {true, false}) {
        SCOPED_TRACE(run_encrypts ? "the run encrypted" : "the run decrypted");
        write_file(file, run_encrypts ? plain : cipher);
        const pid_t pid = ::fork();
        if (pid == 0) {
            small_geometry();
            ::setenv("AES_THREADS", "1", 1);
            step_count = 0;
            ostrel_test_hooks.mapped_transform.after_step = signal_then_stop;
            if (std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(99);
            std::vector<std::string> args = command(run_encrypts, key, file);
            std::vector<char*> argv = writable_argv(args);
            ::_exit(run_ostrel(static_cast<int>(args.size()), argv.data()));
        }
        (void)wait_for(pid);
        {
            journal_file j;
            ASSERT_EQ(j.open(journal_of(file).string()), journal_file::read_result::ok);
            ASSERT_EQ(j.latest().move, MOVE_PUT_BACK);
            ASSERT_EQ(j.latest().zone_start, 262144u);
            journal_record r = j.latest();
            r.reason = REASON_FILE_CHANGED;
            ASSERT_TRUE(j.write_record(r));
        }
        const cut_fixture fixture{read_file(file), read_file(journal_of(file))};
        for (const cut_case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::uint64_t left = run_encrypts ? c.left_encrypting : c.left_decrypting;
            const bytes found(fixture.file.begin(),
                              fixture.file.begin() + static_cast<std::ptrdiff_t>(c.length));
            for (const bool encrypt : {true, false})
                (void)recover_cut(file, plain, found, fixture.journal, left, encrypt);
        }
    }
}

// A journal in the state folder, named after the file's old length, is found for the file cut
// short all the same: by its device and inode.
TEST_F(OstrelCrash, AFileCutShortFindsItsJournalInTheStateFolder) {
    const fs::path state = dir / "state";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    const fs::path long_file = dir / std::string(250, 'n');
    child_options o;
    o.threads = "1";
    o.kill_at = 1000;
    write_file(long_file, plain);
    (void)wait_for(start_child(command(true, key, long_file), o));
    const auto journals = names_in(state / "ostrel");
    ASSERT_EQ(journals.size(), 1u);
    {
        journal_file j;
        ASSERT_EQ(j.open((state / "ostrel" / journals[0]).string()), journal_file::read_result::ok);
        journal_record r = j.latest();
        r.reason = REASON_FILE_CHANGED;
        ASSERT_TRUE(j.write_record(r));
    }
    fs::resize_file(long_file, 468992);
    std::string err;
    EXPECT_EQ(ostrel(true, key, long_file, err), 0) << err;
    ::unsetenv("XDG_STATE_HOME");
    const bytes kept(plain.begin(), plain.begin() + 468992);
    EXPECT_TRUE(read_file(long_file) == oracle_stealing_encrypt(padded_key(key), kept)) << err;
    EXPECT_TRUE(names_in(state / "ostrel").empty());
}

// The same, from a real stop: another program cuts the file while the run has it mapped, the run
// ends with code 6, and its journal says so.
TEST_F(OstrelCrash, ARunCutShortUnderItLeavesAJournalThatRecoversTheRest) {
    struct real_cut {
        std::uint64_t length;
        std::uint64_t left;  // the run encrypts
    };
    // The last: cut inside the last page, where no access faults; the run used to end with 0.
    const real_cut cases[] = {
        {458752 + 3 * 512, keeps_all}, {453632 + 7, 453632}, {test_length - 3, keeps_all}};
    static std::uint64_t cut_to = 0;
    static fs::path cut_file;
    cut_file = file;
    for (const real_cut& c : cases) {
        SCOPED_TRACE(c.length);
        write_file(file, plain);
        cut_to = c.length;
        small_geometry();
        ::setenv("AES_THREADS", "1", 1);
        step_count = 0;
        ostrel_test_hooks.mapped_transform.after_step = [](std::uint64_t) {
            if (step_count.fetch_add(1) == 1000) {
                EXPECT_EQ(::truncate(cut_file.c_str(), static_cast<off_t>(cut_to)), 0);
            }
        };
        std::string err;
        const int code =
            call_capturing(standard_stream::err, run_ostrel, command(true, key, file), err);
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        ::unsetenv("AES_THREADS");
        ASSERT_EQ(code, 6) << err;
        {
            journal_file j;
            ASSERT_EQ(j.open(journal_of(file).string()), journal_file::read_result::ok);
            EXPECT_EQ(j.latest().reason, REASON_FILE_CHANGED);
        }
        const bytes found = read_file(file);
        ASSERT_EQ(found.size(), c.length);
        for (const bool encrypt : {true, false}) {
            const fs::path copy = copies / (encrypt ? "enc" : "dec");
            fs::remove_all(copy);
            copy_state(file, copy);
            EXPECT_EQ(ostrel(encrypt, key, copy / "f", err), 0) << err;
            EXPECT_TRUE(read_file(copy / "f") == cut_model(plain, found, c.length, c.left, encrypt))
                << err;
            EXPECT_EQ(names_in(copy), std::vector<std::string>{"f"});
        }
        fs::remove(journal_of(file));
    }
}

// The signal that stops the run, raised by the run itself after its 1000th step, in zone 7:
// zones 7 to 0 go back.
void signal_in_zone_seven(std::uint64_t) {
    if (step_count.fetch_add(1) == 1000) ::raise(SIGINT);
}

// A zone of the put-back that cannot be made durable, with the flush after it failing too or not:
// the put-back stops there and says code 7, and the journal that stays still describes the
// file, so the next run recovers it either way. (Put-back zones moved on without records once
// made it a false account, kept when the flush failed, that the next run followed into a mix.)
TEST_F(OstrelCrash, APutBackZoneThatCannotBeSyncedStopsThePutBack) {
    struct sync_case {
        int put_back_syncs;  // the put-back's zone syncs that succeed before one fails
        bool flush_fails;
    };
    // The stopped run's zones 0 to 7 are all synced before the put-back's first; then the
    // put-back's first zone (7) fails, one in the middle (4), its last (zone 0); a failing flush
    // after.
    constexpr int stopped_run_syncs = 8;
    const sync_case cases[] = {{0, false}, {3, false}, {7, false}, {0, true}, {3, true}};
    const fs::path err_path = dir.string() + "_err";
    for (const bool encrypt : {true, false}) {
        for (const sync_case& c : cases) {
            SCOPED_TRACE(std::to_string(c.put_back_syncs) + " put-back syncs" +
                         (c.flush_fails ? ", the flush fails" : "") + (encrypt ? ", -e" : ""));
            write_file(file, encrypt ? plain : cipher);
            const pid_t pid = ::fork();
            if (pid == 0) {
                small_geometry();
                ::setenv("AES_THREADS", "1", 1);
                step_count = 0;
                platform::test_hooks.view_syncs_left = stopped_run_syncs + c.put_back_syncs;
                ostrel_test_hooks.mapped_transform.after_step = signal_in_zone_seven;
                if (c.flush_fails)
                    ostrel_test_hooks.flush_file = [](platform::mapped_file&) { return false; };
                if (std::freopen(err_path.c_str(), "w", stderr) != nullptr)
                    std::setvbuf(stderr, nullptr, _IONBF, 0);
                std::vector<std::string> args = command(encrypt, key, file);
                std::vector<char*> argv = writable_argv(args);
                ::_exit(run_ostrel(static_cast<int>(args.size()), argv.data()));
            }
            const int status = wait_for(pid);
            const bytes err = read_file(err_path);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
            EXPECT_EQ(std::string(err.begin(), err.end()),
                      "Stopped, and the blocks could not all be put back: the file is now partly "
                      "transformed\n");
            EXPECT_TRUE(recovers_both_ways(file, "after the stopped put-back"));
            fs::remove(journal_of(file));
        }
    }
    fs::remove(err_path);
}

}  // namespace

namespace {

// ---- A power cut, simulated ----
//
// Ostrel writes through the mapping, so the page cache holds what it wrote, and the storage what
// was made durable. A run in this process notes, at each durable point, the journal (a record
// synced) or which range of the file is now durable (a zone's pages synced, whatever else was
// written since): the storage then holds the page cache's content of that range. A power cut
// between two points leaves, of every sector whose page cache content differs from the durable
// one, either of them (or new blocks up to some k and old ones after), each on its own, and of a
// journal record written in between none, all or some of its sectors.

struct durable_state {
    bytes file;     // what the storage is sure to hold
    bytes cached;   // what the page cache holds
    bytes journal;  // empty: no journal yet
};

std::vector<durable_state>* durable_log = nullptr;
fs::path watched_file;

void note_durable(std::uint64_t start, std::uint64_t end) {
    durable_state next = durable_log->back();
    next.cached = read_file(watched_file);
    std::copy(next.cached.begin() + static_cast<std::ptrdiff_t>(start),
              next.cached.begin() + static_cast<std::ptrdiff_t>(end),
              next.file.begin() + static_cast<std::ptrdiff_t>(start));
    next.journal = read_file(journal_of(watched_file));
    durable_log->push_back(std::move(next));
}

struct cut_config {
    std::uint64_t length;
    std::uint64_t zone_bytes;
    bool encrypt;
    int images_per_gap;
};

// One crash image between points `a` and `b`.
durable_state crash_image(const durable_state& a, const durable_state& b, std::mt19937& rng,
                          int mode) {
    durable_state img{a.file, {}, a.journal};
    // The file: each sector not yet durable old, new, or new up to block k.
    for (std::size_t at = 0; at < b.cached.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, b.cached.size() - at);
        if (std::equal(a.file.begin() + at, a.file.begin() + at + n, b.cached.begin() + at))
            continue;
        const int pick = mode == 0 ? 0 : mode == 1 ? 1 : static_cast<int>(rng() % 3);
        std::size_t keep_new = pick == 0 ? 0 : pick == 1 ? n : 16 * (rng() % (n / 16 + 1));
        std::copy(b.cached.begin() + at, b.cached.begin() + at + keep_new, img.file.begin() + at);
    }
    // The journal: each changed sector old or new. A new one is made with its header durable
    // before its name appears, and its slots read as zero bytes; or its name is not there yet.
    bytes before = a.journal;
    if (before.empty()) {
        if (mode == 2 && rng() % 4 == 0) {
            img.journal.clear();
            return img;
        }
        before.assign(b.journal.size(), 0);
        std::copy(b.journal.begin(), b.journal.begin() + 512, before.begin());
    }
    img.journal = before;
    for (std::size_t at = 0; at < b.journal.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, b.journal.size() - at);
        const bool take_new = mode == 1 || (mode == 2 && rng() % 2 == 0);
        if (take_new)
            std::copy(b.journal.begin() + at, b.journal.begin() + at + n, img.journal.begin() + at);
    }
    return img;
}

// A run of `c` in this process with its durable points noted, from `start`.
std::vector<durable_state> durable_points(const fs::path& file, const cut_config& c,
                                          const bytes& start) {
    write_file(file, start);
    std::vector<durable_state> log{{start, start, {}}};
    durable_log = &log;
    watched_file = file;
    small_geometry();
    ostrel_test_hooks.mapped_transform.zone_bytes = c.zone_bytes;
    ostrel_test_hooks.mapped_transform.window_bytes = 2 * c.zone_bytes;
    ostrel_test_hooks.mapped_transform.after_durable = note_durable;
    std::string err;
    const int code =
        call_capturing(standard_stream::err, run_ostrel, command(c.encrypt, key, file), err);
    ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
    durable_log = nullptr;
    EXPECT_EQ(code, 0) << err;
    return log;
}

struct image_tally {
    std::uint64_t images = 0;
    std::uint64_t refused = 0;  // code 10, nothing changed
    std::uint64_t wrong = 0;    // anything else than the state asked for: a silent mix
    std::string first_wrong;
};

// Crash images of every gap of `log`, each recovered one way or the other in `img_dir`.
image_tally recover_images(const std::vector<durable_state>& log, const cut_config& c,
                           const bytes& p, const bytes& e, const fs::path& img_dir,
                           std::mt19937& rng) {
    image_tally t;
    for (std::size_t g = 0; g + 1 < log.size(); ++g) {
        for (int i = 0; i < c.images_per_gap; ++i) {
            const durable_state img = crash_image(log[g], log[g + 1], rng, i < 2 ? i : 2);
            fs::remove_all(img_dir);
            fs::create_directories(img_dir);
            write_file(img_dir / "f", img.file);
            if (img.journal.empty()) {
                // Before the journal's name was durable nothing had changed.
                EXPECT_TRUE(img.file == log.front().file) << "gap " << g;
                continue;
            }
            write_file(img_dir / "f.ostrel-journal", img.journal);
            adopt_journal(img_dir / "f.ostrel-journal", img_dir / "f");
            const bool want_encrypted = rng() % 2 == 0;
            std::string err;
            const int code = ostrel(want_encrypted, key, img_dir / "f", err);
            ++t.images;
            const std::string where = "gap " + std::to_string(g) + " image " + std::to_string(i);
            if (code == 10 && read_file(img_dir / "f") == img.file) {
                ++t.refused;
            } else if (code != 0 || read_file(img_dir / "f") != (want_encrypted ? e : p) ||
                       names_in(img_dir) != std::vector<std::string>{"f"}) {
                if (t.wrong++ == 0) t.first_wrong = where + ": code " + std::to_string(code) + err;
            }
        }
    }
    return t;
}

}  // namespace

TEST_F(OstrelCrash, PowerCutImagesRecoverToAWholeState) {
    const cut_config configs[] = {
        {40 * 1024 + 21, 4096, true, 130},  // ten zones and the tail step
        {12 * 1024, 4096, false, 300},      // three zones, no tail, decrypting
        {64 * 1024 + 5, 8192, true, 130},   // eight zones of two pages
        {4096 + 17, 4096, false, 600},      // one zone and the tail step
        {16 + 9, 4096, true, 600},          // the tail step alone
    };
    std::mt19937 rng(31337);
    std::uint64_t images = 0;
    for (const cut_config& c : configs) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", zone " +
                     std::to_string(c.zone_bytes));
        const bytes p = random_bytes(static_cast<std::size_t>(c.length), 41);
        const bytes e = oracle_stealing_encrypt(padded_key(key), p);
        const std::vector<durable_state> log = durable_points(file, c, c.encrypt ? p : e);
        ASSERT_TRUE(read_file(file) == (c.encrypt ? e : p));
        ASSERT_GE(log.size(), 3u);
        const image_tally t = recover_images(log, c, p, e, copies / "image", rng);
        // Every image this design can leave is one it recovers: none is refused.
        EXPECT_EQ(t.wrong, 0u) << t.first_wrong;
        EXPECT_EQ(t.refused, 0u);
        images += t.images;
    }
    std::printf("%llu crash images recovered\n", static_cast<unsigned long long>(images));
}

// The recovery of a file cut short is as crash-safe as any: a power cut between any two of its
// durable points leaves an image that the next run recovers, either way, to the same bytes.
TEST_F(OstrelCrash, PowerCutImagesOfACutFileRecoverToTheSameBytes) {
    struct cut_power_case {
        bool run_encrypts;
        std::uint64_t length;
        std::uint64_t left;
        bool want_encrypted;  // the recovery whose durable points are cut between
    };
    const cut_power_case cases[] = {
        {true, 468992 + 100, 468992, false},       // back through seven zones, a sector left
        {true, test_length - 3, keeps_all, true},  // forward, then the new tail step
        {false, 526848 + 9, 526848, true},         // forward past the zone, a piece left
        {false, 388096 + 7, keeps_all, true},      // the new tail step over a plain piece
    };
    std::mt19937 rng(4242);
    std::uint64_t images = 0;
    for (const cut_power_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.run_encrypts ? ", the run encrypted" : "") +
                     (c.want_encrypted ? ", -e" : ""));
        const cut_fixture fixture =
            code_six_state(file, c.run_encrypts ? plain : cipher, c.run_encrypts);
        const bytes found(fixture.file.begin(),
                          fixture.file.begin() + static_cast<std::ptrdiff_t>(c.length));
        write_file(file, found);
        write_file(journal_of(file), fixture.journal);
        std::vector<durable_state> log{{found, found, fixture.journal}};
        durable_log = &log;
        watched_file = file;
        small_geometry();
        ostrel_test_hooks.mapped_transform.after_durable = note_durable;
        std::string err;
        ASSERT_EQ(call_capturing(standard_stream::err, run_ostrel,
                                 command(c.want_encrypted, key, file), err),
                  0)
            << err;
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        durable_log = nullptr;
        ASSERT_TRUE(read_file(file) == cut_model(plain, found, c.length, c.left, c.want_encrypted));
        ASSERT_GE(log.size(), 3u);

        const fs::path img_dir = copies / "image";
        for (std::size_t g = 0; g + 1 < log.size(); ++g) {
            for (int i = 0; i < 12; ++i) {
                const durable_state img = crash_image(log[g], log[g + 1], rng, i < 2 ? i : 2);
                fs::remove_all(img_dir);
                fs::create_directories(img_dir);
                write_file(img_dir / "f", img.file);
                write_file(img_dir / "f.ostrel-journal", img.journal);
                adopt_journal(img_dir / "f.ostrel-journal", img_dir / "f");
                const bool want_encrypted = rng() % 2 == 0;
                ++images;
                ASSERT_EQ(ostrel(want_encrypted, key, img_dir / "f", err), 0)
                    << "gap " << g << " image " << i << ": " << err;
                ASSERT_TRUE(read_file(img_dir / "f") ==
                            cut_model(plain, found, c.length, c.left, want_encrypted))
                    << "gap " << g << " image " << i << ": a silent mix. " << err;
                EXPECT_EQ(names_in(img_dir), std::vector<std::string>{"f"});
            }
        }
    }
    std::printf("%llu crash images of cut files recovered\n",
                static_cast<unsigned long long>(images));
}

// Stopped with code 6 in the tail step: its record holds the old tail step's bytes, so a file
// cut inside them gets them back as plaintext, whatever the file held there.
TEST_F(OstrelCrash, AFileCutShortInTheTailStepRecoversFromItsRecord) {
    constexpr std::uint64_t whole_end = test_length - 21;
    const cut_case cases[] = {
        {"in the old tail step", test_length - 3, keeps_all, keeps_all},
        {"its whole block", test_length - 5, keeps_all, keeps_all},
        {"before it, a block cut", whole_end - 7, whole_end - 16, keeps_all},
        {"before it, a sector boundary", whole_end - 512, keeps_all, keeps_all},
    };
    for (const bool run_encrypts : {true, false}) {
        SCOPED_TRACE(run_encrypts ? "the run encrypted" : "the run decrypted");
        const bytes& start = run_encrypts ? plain : cipher;
        write_file(file, start);
        std::vector<durable_state> log{{start, start, {}}};
        durable_log = &log;
        watched_file = file;
        small_geometry();
        ostrel_test_hooks.mapped_transform.after_durable = note_durable;
        std::string err;
        ASSERT_EQ(
            call_capturing(standard_stream::err, run_ostrel, command(run_encrypts, key, file), err),
            0)
            << err;
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        durable_log = nullptr;
        // Durable at last: the tail step's record, then its bytes. Both stops are tried.
        ASSERT_GE(log.size(), 3u);
        for (std::size_t at : {log.size() - 2, log.size() - 1}) {
            write_file(journal_of(file), log[at].journal);
            {
                journal_file j;
                ASSERT_EQ(j.open(journal_of(file).string()), journal_file::read_result::ok);
                ASSERT_NE(j.latest().tail_length, 0u);
                journal_record r = j.latest();
                r.reason = REASON_FILE_CHANGED;
                ASSERT_TRUE(j.write_record(r));
            }
            const bytes journal = read_file(journal_of(file));
            for (const cut_case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (at + 1 == log.size() ? ", step done" : ""));
                const std::uint64_t left = run_encrypts ? c.left_encrypting : c.left_decrypting;
                const bytes found(log[at].cached.begin(),
                                  log[at].cached.begin() + static_cast<std::ptrdiff_t>(c.length));
                for (const bool encrypt : {true, false}) {
                    write_file(file, found);
                    write_file(journal_of(file), journal);
                    ASSERT_EQ(ostrel(encrypt, key, file, err), 0) << err;
                    EXPECT_TRUE(read_file(file) == cut_model(plain, found, c.length, left, encrypt))
                        << (encrypt ? "-e" : "no -e") << ": " << err;
                    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f"});
                }
            }
        }
    }
}

// The simulator finds a broken write-ahead order: the same run with one durable point taken
// away, as if the record's sync or the zone's wait were missing, leaves images that recover to a
// mix or are refused.
TEST_F(OstrelCrash, PowerCutImagesCatchAMissingWait) {
    const cut_config c{40 * 1024 + 21, 4096, true, 40};
    const bytes p = random_bytes(static_cast<std::size_t>(c.length), 43);
    const bytes e = oracle_stealing_encrypt(padded_key(key), p);
    const std::vector<durable_state> log = durable_points(file, c, p);
    ASSERT_GE(log.size(), 12u);
    std::mt19937 rng(4242);
    for (const bool drop_record : {true, false}) {
        SCOPED_TRACE(drop_record ? "a record's sync missing" : "a zone's wait missing");
        // A point in the middle of the run of the kind asked for: the journal changed at it,
        // or the durable file did.
        std::size_t drop = log.size() / 2;
        while (drop + 1 < log.size() && (log[drop].journal != log[drop - 1].journal) != drop_record)
            ++drop;
        ASSERT_LT(drop + 1, log.size());
        std::vector<durable_state> broken = log;
        if (drop_record) {
            // The record comes with the next point: the zone moves before it is durable.
            broken.erase(broken.begin() + static_cast<std::ptrdiff_t>(drop));
        } else {
            // The zone's pages never become durable.
            const durable_state& kept = log[drop - 1];
            for (std::size_t g = drop + 1; g < broken.size(); ++g)
                for (std::size_t at = 0; at < kept.file.size(); ++at)
                    if (log[drop].file[at] != kept.file[at]) broken[g].file[at] = kept.file[at];
            broken.erase(broken.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        const image_tally t = recover_images(broken, c, p, e, copies / "image", rng);
        EXPECT_GT(t.wrong + t.refused, 0u);
    }
}
