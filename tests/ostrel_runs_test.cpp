// SPDX-License-Identifier: MIT
// Ostrel's runs against each other and against a failing journal, the real command in forked
// children: every record write, record sync, zone sync and journal folder sync of a small run
// failed in turn, each followed by SIGKILLs at a spread of the steps after it (in the failed run
// and in the recovery that follows), every state a kill left recovered both ways and compared
// with libcrypto's AES-256; two runs on one file, by one name or two links, a few milliseconds
// apart; a run started right after a kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "ostrel/command.h"
#include "ostrel/test_hooks.h"
#include "platform/test_hooks.h"
#include "tests/support/command_call.h"
#include "tests/support/journal_copy.h"
#include "tests/support/journal_faults.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace fs = std::filesystem;

namespace {

const std::string key = "runs key";
const std::string open_line = "Couldn't open file with CreateFile()\n";

// Eight zones of 16 KiB and a tail step: nine records, nine zone syncs (the tail's too).
constexpr std::uint64_t zone = 16 * 1024;
constexpr std::uint64_t test_length = 8 * zone + 21;

// Shared with the children: what a calibrating run counted.
struct run_counts {
    int events;       // steps and durable points the run went through
    int fault_event;  // events before the fault fired; -1: it never did
};
run_counts* shared = nullptr;

// In a child: the events so far, the one to die at (-1: none), the faults seen.
int events = 0;
int kill_at_event = -1;
unsigned pause_us = 0;

void count_event() {
    if (shared->fault_event < 0 && platform::test_hooks.faults_fired > 0)
        shared->fault_event = events;
    ++events;
    shared->events = events;
    if (events == kill_at_event) ::raise(SIGKILL);
}

void on_step(std::uint64_t) {
    count_event();
    if (pause_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
}

void on_durable(std::uint64_t, std::uint64_t) {
    count_event();
}

// Where a fault is put: which budget, and how many steps of it succeed before.
enum class fault_kind { none, record_write, record_sync, zone_sync, folder_sync };

struct fault {
    fault_kind kind = fault_kind::none;
    int ordinal = 0;
};

const char* kind_name(fault_kind k) {
    switch (k) {
        case fault_kind::record_write:
            return "record write";
        case fault_kind::record_sync:
            return "record sync";
        case fault_kind::zone_sync:
            return "zone sync";
        case fault_kind::folder_sync:
            return "folder sync";
        default:
            return "no fault";
    }
}

struct child_setup {
    fault f;
    int kill_at = -1;
    unsigned pause = 0;
    std::string err_path;  // empty: standard error dropped
};

std::vector<std::string> command(bool encrypt, const fs::path& file) {
    std::vector<std::string> args{"ostrel"};
    if (encrypt) args.push_back("-e");
    args.insert(args.end(), {"-k", key, file.string()});
    return args;
}

// Ostrel in a child, on one thread, with the small geometry and the fault.
pid_t start_run(const std::vector<std::string>& args, const child_setup& c) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    mapped_transform_seams& m = ostrel_test_hooks.mapped_transform;
    m = mapped_transform_seams{};
    m.zone_bytes = zone;
    m.window_bytes = 4 * zone;
    m.slice_bytes = 4096;
    m.step_bytes = 512;
    m.parallel_from = 1;
    m.after_step = on_step;
    m.after_durable = on_durable;
    clear_journal_faults();
    platform::test_hooks.faults_fired = 0;
    switch (c.f.kind) {
        case fault_kind::record_write:
            platform::test_hooks.journal_writes_left = c.f.ordinal;
            break;
        case fault_kind::record_sync:
            platform::test_hooks.journal_syncs_left = c.f.ordinal;
            break;
        case fault_kind::zone_sync:
            // No recovery runs before these runs' zones and no page fails in them: the run's
            // zones and its tail step are the only views synced.
            platform::test_hooks.view_syncs_left = c.f.ordinal;
            break;
        case fault_kind::folder_sync:
            platform::test_hooks.journal_folder_syncs_left = c.f.ordinal;
            break;
        case fault_kind::none:
            break;
    }
    events = 0;
    kill_at_event = c.kill_at;
    pause_us = c.pause;
    shared->events = 0;
    shared->fault_event = -1;
    ::setenv("AES_THREADS", "1", 1);
    if (std::freopen(c.err_path.empty() ? "/dev/null" : c.err_path.c_str(), "w", stderr) != nullptr)
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::vector<std::string> storage = args;
    std::vector<char*> argv = writable_argv(storage);
    const int code = run_ostrel(static_cast<int>(storage.size()), argv.data());
    // A fault after the last event (the journal's removal) still counts.
    if (shared->fault_event < 0 && platform::test_hooks.faults_fired > 0)
        shared->fault_event = events;
    ::_exit(code);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string text_of(const fs::path& p) {
    const bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

class OstrelRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        void* p = ::mmap(nullptr, sizeof(run_counts), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        shared = static_cast<run_counts*>(p);
        const fs::path shm = "/dev/shm";
        std::error_code ec;
        // tmpfs where there is one: every zone is synced.
        if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            dir = shm /
                  ("ostrel_runs_" + std::to_string(std::random_device{}()) + "_" + info->name());
            fs::remove_all(dir, ec);
            fs::create_directories(dir);
        } else {
            dir = make_test_folder("ostrel_runs");
        }
        work = dir / "work";
        copies = dir / "copies";
        state = dir / "state";
        fs::create_directories(work);
        fs::create_directories(copies);
        fs::create_directories(state);
        // No journal of these runs goes to the user's own state folder.
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        file = work / "f";
        plain = random_bytes(test_length, 29);
        cipher = oracle_stealing_encrypt(padded_key(key), plain);
    }
    void TearDown() override {
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        clear_journal_faults();
        ::unsetenv("XDG_STATE_HOME");
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (shared != nullptr) ::munmap(shared, sizeof(run_counts));
        shared = nullptr;
    }

    // Ostrel in this process at its default sizes and without faults.
    int ostrel_here(bool encrypt, const fs::path& f, std::string& err) {
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        clear_journal_faults();
        return call_capturing(standard_stream::err, run_ostrel, command(encrypt, f), err);
    }

    // The state at `work` (the file and what lies beside it) must take the file to either whole
    // state, exactly: copies recovered with -e and without. A state without a journal must be a
    // whole state itself. Counts the states that end anywhere else.
    void check_state(const std::string& trace) {
        SCOPED_TRACE(trace);
        ++states;
        EXPECT_TRUE(names_in(state).empty()) << "a journal in the state folder";
        if (!fs::exists(journal_of(file))) {
            const bytes now = read_file(file);
            if (now != plain && now != cipher) {
                ++mixes;
                ADD_FAILURE() << "no journal, and a mixed file";
            }
            return;
        }
        for (const bool encrypt : {true, false}) {
            const fs::path to = copies / (encrypt ? "enc" : "dec");
            std::error_code ec;
            fs::remove_all(to, ec);
            fs::create_directories(to);
            for (const auto& e : fs::directory_iterator(work))
                fs::copy_file(e.path(), to / e.path().filename());
            adopt_journal(journal_of(to / "f"), to / "f");
            std::string err;
            const int code = ostrel_here(encrypt, to / "f", err);
            const bool exact = read_file(to / "f") == (encrypt ? cipher : plain);
            if (code != 0 || !exact) {
                if (!exact) ++mixes;
                ADD_FAILURE() << (encrypt ? "-e" : "no -e") << ": code " << code << ", "
                              << (exact ? "exact" : "NOT the model's bytes") << ": " << err;
            }
            EXPECT_EQ(names_in(to), std::vector<std::string>{"f"});
        }
    }

    // Clears `work` and puts `content` there as the file.
    void fresh(const bytes& content) {
        for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
        write_file(file, content);
    }

    fs::path dir;
    fs::path work;    // the file and its journal
    fs::path copies;  // where the recoveries work
    fs::path state;   // the state folder of every run here
    fs::path file;
    bytes plain;
    bytes cipher;
    int states = 0;
    int mixes = 0;
};

// Up to `want` event numbers spread over (from, to]: all of them when there are fewer.
std::vector<int> spread(int from, int to, int want) {
    std::vector<int> at;
    const int n = to - from;
    if (n <= 0) return at;
    if (n <= want) {
        for (int e = from + 1; e <= to; ++e) at.push_back(e);
        return at;
    }
    for (int i = 0; i < want; ++i)
        at.push_back(from + 1 + static_cast<int>((std::int64_t{n - 1} * i) / (want - 1)));
    return at;
}

// Every failure point of a small run by its ordinal, both directions. The failed run's own end:
// code 7 and the journal kept once a block has moved, code 11 and nothing left before; a failed
// folder sync changes no outcome. Then SIGKILLs at up to 20 spread events after the fault in
// that run, and (where it left a journal) at 20 spread events of the recovery that follows, in
// either direction; each killed state recovered both ways.
TEST_F(OstrelRuns, EveryFaultWithKillsAfterItRecoversToTheModel) {
    struct point_set {
        fault_kind kind;
        int count;  // the ordinals 0 .. count-1
    };
    // Nine records and nine zone syncs (the tail step's last); the folder's sync after the
    // journal's link (its removal at the end syncs none).
    const point_set points[] = {{fault_kind::record_write, 9},
                                {fault_kind::record_sync, 9},
                                {fault_kind::zone_sync, 9},
                                {fault_kind::folder_sync, 1}};
    int faults = 0;
    int kills = 0;
    // Faults with nothing after them: before any block moved; the file is as it was and nothing
    // is left beside it.
    int without_later_steps = 0;
    for (const bool encrypt : {true, false}) {
        const bytes& start = encrypt ? plain : cipher;
        const bytes& done = encrypt ? cipher : plain;
        for (const point_set& ps : points) {
            for (int ordinal = 0; ordinal < ps.count; ++ordinal) {
                const fault f{ps.kind, ordinal};
                const std::string trace = std::string(kind_name(ps.kind)) + " " +
                                          std::to_string(ordinal) + (encrypt ? ", -e" : ", -d");
                SCOPED_TRACE(trace);
                // The failed run to its end.
                fresh(start);
                child_setup c;
                c.f = f;
                c.err_path = (dir / "err").string();
                const int status = wait_for(start_run(command(encrypt, file), c));
                const run_counts counted = *shared;
                ASSERT_GE(counted.fault_event, 0) << "the fault never fired";
                ++faults;
                const std::string err = text_of(c.err_path);
                // Record 0 (the first zone's checks) and the first move's record are both
                // written before any block moves, and made durable in one sync, the first.
                const bool before_any_move =
                    (ps.kind == fault_kind::record_write && ordinal <= 1) ||
                    (ps.kind == fault_kind::record_sync && ordinal == 0);
                ASSERT_TRUE(WIFEXITED(status)) << status;
                if (ps.kind == fault_kind::folder_sync) {
                    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
                    EXPECT_TRUE(read_file(file) == done);
                } else if (before_any_move) {
                    EXPECT_EQ(WEXITSTATUS(status), 11) << err;
                    EXPECT_TRUE(read_file(file) == start);
                    EXPECT_EQ(names_in(work), std::vector<std::string>{"f"});
                } else {
                    EXPECT_EQ(WEXITSTATUS(status), 7) << err;
                    EXPECT_TRUE(fs::exists(journal_of(file)));
                }
                check_state(trace + ", the run's end");
                const bool left_journal = fs::exists(journal_of(file));
                const bytes left = read_file(file);
                const fs::path left_journal_copy = dir / "left-journal";
                if (left_journal)
                    fs::copy_file(journal_of(file), left_journal_copy,
                                  fs::copy_options::overwrite_existing);

                // Killed at the events after the fault in the failed run. A zone's sync fails
                // on the syncer's thread, so its fault can come some events before the run
                // finds it.
                for (const int at : spread(counted.fault_event, counted.events, 20)) {
                    fresh(start);
                    child_setup k = c;
                    k.kill_at = at;
                    k.err_path.clear();
                    (void)wait_for(start_run(command(encrypt, file), k));
                    ++kills;
                    check_state(trace + ", killed at event " + std::to_string(at));
                }

                // Killed in the recovery of what the failed run left, both ways: ten spread
                // events of each, more of one where the other has fewer.
                if (!left_journal) {
                    if (counted.events == counted.fault_event) ++without_later_steps;
                    continue;
                }
                auto restore = [&] {
                    fresh(left);
                    fs::copy_file(left_journal_copy, journal_of(file));
                    // The file made anew is another inode: its journal made its own again.
                    adopt_journal(journal_of(file), file);
                };
                int way_events[2] = {0, 0};
                for (const int way : {0, 1}) {
                    restore();
                    (void)wait_for(start_run(command(way == 1, file), child_setup{}));
                    way_events[way] = shared->events;
                }
                for (const int way : {0, 1}) {
                    const int other = std::min(way_events[1 - way], 10);
                    for (const int at : spread(0, way_events[way], 20 - other)) {
                        restore();
                        child_setup r;
                        r.kill_at = at;
                        (void)wait_for(start_run(command(way == 1, file), r));
                        ++kills;
                        check_state(trace + ", recovery killed at event " + std::to_string(at) +
                                    (way == 1 ? " (-e)" : " (-d)"));
                    }
                }
                fs::remove(left_journal_copy);
            }
        }
    }
    EXPECT_EQ(mixes, 0) << "silent mixes in " << states << " states";
    // Every fault must have been followed by kills, or the matrix would show nothing.
    EXPECT_GE(kills, 20 * (faults - without_later_steps));
    EXPECT_LE(without_later_steps, 6);  // records 0 and 1 written, the first sync, each way
    std::printf(
        "%d faults (%d with nothing after them), %d kills, %d states checked, %d silent "
        "mixes\n",
        faults, without_later_steps, kills, states, mixes);
}

// Two runs on one file a few milliseconds apart, by its name or through a hard link: the one
// that opens it first transforms it, the other is refused at once with code 1 (it is not waited
// for, as a killed run's lock would be), and the file is encrypted once. (The second run once
// waited up to 2 s for the first, then encrypted the file again.)
TEST_F(OstrelRuns, TwoRunsOnOneFileOneTransformsTheOtherIsOne) {
    const fs::path link = work / "link";
    for (const bool through_link : {false, true}) {
        for (const int apart_ms : {1, 3, 7, 15, 30, 50}) {
            SCOPED_TRACE(std::string(through_link ? "through a hard link, " : "one name, ") +
                         std::to_string(apart_ms) + " ms apart");
            fresh(plain);
            if (through_link) fs::create_hard_link(file, link);
            child_setup a;
            a.pause = 1500;  // about 0.4 s a run, so the second always meets the first
            a.err_path = (dir / "err_a").string();
            child_setup b = a;
            b.err_path = (dir / "err_b").string();
            const pid_t first = start_run(command(true, file), a);
            std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms));
            const pid_t second = start_run(command(true, through_link ? link : file), b);
            const int sa = wait_for(first);
            const int sb = wait_for(second);
            ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb)) << sa << " " << sb;
            const int ca = WEXITSTATUS(sa);
            const int cb = WEXITSTATUS(sb);
            EXPECT_TRUE((ca == 0 && cb == 1) || (ca == 1 && cb == 0))
                << ca << ": " << text_of(a.err_path) << " / " << cb << ": " << text_of(b.err_path);
            // The open message, then the reason, under the name the refused run was given.
            const bool refused_through_link = through_link && ca == 0;
            EXPECT_EQ(text_of(ca == 1 ? a.err_path : b.err_path),
                      open_line + "ostrel: " + (refused_through_link ? link : file).string() +
                          ": the file is in use by another program\n");
            EXPECT_TRUE(read_file(file) == cipher) << "not encrypted exactly once";
            if (through_link) fs::remove(link);
            EXPECT_EQ(names_in(work), std::vector<std::string>{"f"});
        }
    }
}

// A live run's journal is no other run's: a run on an untouched copy of the file, beside a live
// run on the file, with the same length and bytes, neither takes the live journal for its own
// nor removes it; both files end encrypted once, and nothing is left. (The copy's run once
// recovered from it, removed it, and left the copy partly plain.)
TEST_F(OstrelRuns, ARunBesideALiveRunOfATwinLeavesItsJournalAlone) {
    const fs::path twin = work / "twin";
    for (const int apart_ms : {20, 80, 200}) {
        SCOPED_TRACE(std::to_string(apart_ms) + " ms apart");
        fresh(plain);
        write_file(twin, plain);
        child_setup a;
        a.pause = 1500;
        a.err_path = (dir / "err_a").string();
        child_setup b;
        b.err_path = (dir / "err_b").string();
        const pid_t first = start_run(command(true, file), a);
        std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms));
        const pid_t second = start_run(command(true, twin), b);
        const int sb = wait_for(second);
        const int sa = wait_for(first);
        EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa << ": " << text_of(a.err_path);
        EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb << ": " << text_of(b.err_path);
        EXPECT_EQ(text_of(b.err_path), "");
        EXPECT_TRUE(read_file(file) == cipher);
        EXPECT_TRUE(read_file(twin) == cipher);
        EXPECT_EQ(names_in(work), (std::vector<std::string>{"f", "twin"}));
    }
}

// The journal as it was at a run's end, brought back beside the finished file (a power cut after
// its removal, which syncs no folder): the next run recovers from it to the state it asks for,
// either way, exactly.
fs::path live_journal;
fs::path journal_at_end;
void copy_journal_at_end() {
    fs::copy_file(live_journal, journal_at_end, fs::copy_options::overwrite_existing);
}

TEST_F(OstrelRuns, AJournalBroughtBackAfterASuccessFindsTheFileWhole) {
    for (const bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "-e" : "-d");
        fresh(encrypt ? plain : cipher);
        journal_at_end = dir / "at-end";
        fs::remove(journal_at_end);
        const pid_t pid = ::fork();
        if (pid == 0) {
            live_journal = journal_of(file);
            ostrel_test_hooks.mapped_transform.after_last_block = copy_journal_at_end;
            std::vector<std::string> storage = command(encrypt, file);
            std::vector<char*> argv = writable_argv(storage);
            ::_exit(run_ostrel(static_cast<int>(storage.size()), argv.data()));
        }
        const int status = wait_for(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(fs::exists(journal_at_end));
        EXPECT_TRUE(read_file(file) == (encrypt ? cipher : plain));
        EXPECT_EQ(names_in(work), std::vector<std::string>{"f"});
        fs::copy_file(journal_at_end, journal_of(file));
        check_state("the journal brought back");
        EXPECT_EQ(mixes, 0);
    }
}

// A run leaves the file with the time it changed it, also on tmpfs, where writes through a view
// touch no time: a backup that goes by the time of change must not skip the transformed file.
TEST_F(OstrelRuns, ARunLeavesTheFileWithTheTimeItChangedIt) {
    for (const bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "-e" : "-d");
        fresh(encrypt ? plain : cipher);
        const struct timespec long_ago[2] = {{978307200, 0}, {978307200, 0}};  // 2001
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
        const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(1);
        std::string err;
        ASSERT_EQ(ostrel_here(encrypt, file, err), 0) << err;
        EXPECT_TRUE(read_file(file) == (encrypt ? cipher : plain));
        EXPECT_GE(fs::last_write_time(file), before);
    }
}

// A run killed and a new one started right after, once the killed one is reaped and once
// before: the new one waits for the lock that the killed one leaves behind (never code 1) and
// takes the file to the whole encryption, recovering it where the kill came in the middle.
TEST_F(OstrelRuns, ARunRightAfterAKillRecoversIt) {
    std::mt19937 rng(31);
    int recovered = 0;
    for (int k = 0; k < 12; ++k) {
        const bool reaped_first = k % 2 == 0;
        SCOPED_TRACE(std::to_string(k) + (reaped_first ? ", reaped first" : ", not reaped yet"));
        fresh(plain);
        child_setup a;
        a.pause = 1000;
        const pid_t first = start_run(command(true, file), a);
        std::uniform_int_distribution<int> when(20, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
        ::kill(first, SIGKILL);
        if (reaped_first) (void)wait_for(first);
        child_setup b;
        b.err_path = (dir / "err").string();
        const pid_t second = start_run(command(true, file), b);
        const int sb = wait_for(second);
        if (!reaped_first) (void)wait_for(first);
        const std::string err = text_of(b.err_path);
        fs::remove(b.err_path);
        ASSERT_TRUE(WIFEXITED(sb)) << sb;
        EXPECT_EQ(WEXITSTATUS(sb), 0) << err;
        EXPECT_TRUE(read_file(file) == cipher) << err;
        EXPECT_EQ(names_in(work), std::vector<std::string>{"f"});
        if (err.rfind("Recovered ", 0) == 0) ++recovered;
    }
    // Most kills land in the middle of the run, or the test would show nothing.
    EXPECT_GE(recovered, 6);
}

}  // namespace
