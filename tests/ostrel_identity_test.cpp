// SPDX-License-Identifier: MIT
// Whose journal a run takes, and what it does with one that is damaged or not to be trusted,
// through the real tool: killed runs (SIGKILL in a forked child) beside copies, twins, renamed
// and moved files; every bit of a small journal's header and slots flipped and every 512-byte
// truncation, each recovered both ways against libcrypto's AES-256; journals planted as links,
// FIFOs, folders, another user's or writable by others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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

#include "ostrel/command.h"
#include "ostrel/journal.h"
#include "ostrel/test_hooks.h"
#include "tests/support/command_call.h"
#include "tests/support/journal_copy.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/step_seam.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace fs = std::filesystem;

namespace {

const std::string key = "identity key";

// Zones of 4 KiB: a file of a few zones has sentinels, a next zone and a tail step.
constexpr std::uint64_t zone = 4096;

void small_geometry() {
    mapped_transform_seams& m = ostrel_test_hooks.mapped_transform;
    m = mapped_transform_seams{};
    m.zone_bytes = zone;
    m.window_bytes = 2 * zone;
    m.slice_bytes = 512;
    m.step_bytes = 512;
    m.parallel_from = 1;
}

std::vector<std::string> command(bool encrypt, const fs::path& file) {
    std::vector<std::string> args{"ostrel"};
    if (encrypt) args.push_back("-e");
    args.insert(args.end(), {"-k", key, file.string()});
    return args;
}

// Ostrel in a child on one thread with the small geometry, killed at step `kill_at` (one
// sector a step) or slowed by `pause_us` a step; its standard error dropped.
pid_t start_child(bool encrypt, const fs::path& file, std::int64_t kill_at, unsigned pause_us) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    small_geometry();
    ostrel_test_hooks.mapped_transform.after_step = slow_step;
    kill_at_step = kill_at;
    step_pause_us = pause_us;
    step_count = 0;
    ::setenv("AES_THREADS", "1", 1);
    if (std::freopen("/dev/null", "w", stderr) != nullptr) std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::vector<std::string> args = command(encrypt, file);
    std::vector<char*> argv = writable_argv(args);
    ::_exit(run_ostrel(static_cast<int>(args.size()), argv.data()));
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Ostrel in this process with the small geometry; its standard error in `err`.
int ostrel(bool encrypt, const fs::path& file, std::string& err) {
    small_geometry();
    const int code = call_capturing(standard_stream::err, run_ostrel, command(encrypt, file), err);
    ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
    return code;
}

// A folder on tmpfs where there is one: every record is synced.
fs::path work_folder(const char* prefix) {
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path dir = shm / (std::string(prefix) + "_" +
                                    std::to_string(std::random_device{}()) + "_" + info->name());
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        return dir;
    }
    return make_test_folder(prefix);
}

// The zone start of the newest record in the journal at `path`, read from its bytes (0 while
// it has none, or cannot be read).
std::uint64_t newest_zone_start(const fs::path& path) {
    if (!fs::exists(path)) return 0;
    const bytes b = read_file(path);
    journal_header h;
    if (b.size() < journal_header_size || !decode_header(b.data(), h)) return 0;
    const std::size_t slot = slot_size_of(h);
    std::uint64_t newest = 0;
    std::uint64_t start = 0;
    for (int i = 0; i < 2; ++i) {
        const std::size_t at = journal_header_size + slot * static_cast<std::size_t>(i);
        journal_record r;
        if (b.size() >= at + slot && decode_record(b.data() + at, slot, r, h.version) &&
            r.sequence > newest) {
            newest = r.sequence;
            start = r.zone_start;
        }
    }
    return start;
}

class OstrelJournalCase : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = work_folder("ostrel_identity");
        file = dir / "f";
        plain = random_bytes(6 * zone + 21, 17);  // six zones and a tail step
        cipher = oracle_stealing_encrypt(padded_key(key), plain);
        // The state folder is this test's own, so no other journal is met there.
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_STATE_HOME");
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // `file` encrypted from plain and killed after `steps` sectors: its journal beside it.
    void killed_run(const fs::path& at, std::int64_t steps) {
        write_file(at, plain);
        (void)wait_for(start_child(true, at, steps, 0));
        ASSERT_TRUE(fs::exists(journal_of(at)));
    }

    fs::path dir;
    fs::path file;
    bytes plain;
    bytes cipher;
};

// ---- Identity ----

using OstrelIdentity = OstrelJournalCase;

// A killed run's journal serves its own file, renamed or not, and no other: a pristine copy, a
// file with the recorded zone's bytes, and a twin beside a live run are transformed as if there
// were none, the killed file's journal untouched; an exact copy of the killed file, beside it or
// moved with the journal to another folder, is code 10 naming the journal, nothing changed.
TEST_F(OstrelIdentity, Table) {
    const std::int64_t killed_at = 3 * zone / 512 + 3;  // in zone 3: zones 0 to 2 moved
    killed_run(file, killed_at);
    const bytes killed = read_file(file);
    const bytes journal = read_file(journal_of(file));
    ASSERT_FALSE(killed == plain);
    const auto untouched = [&]() {
        EXPECT_TRUE(read_file(file) == killed);
        EXPECT_TRUE(read_file(journal_of(file)) == journal);
    };

    {
        SCOPED_TRACE("a pristine copy beside the killed file");
        const fs::path copy = dir / "f.bak";
        write_file(copy, plain);
        std::string err;
        EXPECT_EQ(ostrel(true, copy, err), 0) << err;
        EXPECT_TRUE(read_file(copy) == cipher) << err;
        untouched();
        fs::remove(copy);
    }
    {
        SCOPED_TRACE("the same length and the recorded zone's bytes, the rest as it was");
        const fs::path twin = dir / "g";
        bytes mixed = plain;
        std::copy(killed.begin() + 2 * zone, killed.begin() + 4 * zone, mixed.begin() + 2 * zone);
        write_file(twin, mixed);
        std::string err;
        EXPECT_EQ(ostrel(true, twin, err), 0) << err;
        EXPECT_TRUE(read_file(twin) == oracle_stealing_encrypt(padded_key(key), mixed)) << err;
        untouched();
        fs::remove(twin);
    }
    {
        SCOPED_TRACE("an exact copy of the killed file beside it");
        const fs::path copy = dir / "copy";
        write_file(copy, killed);
        std::string err;
        EXPECT_EQ(ostrel(true, copy, err), 10) << err;
        EXPECT_NE(err.find(journal_of(file).string()), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(read_file(copy) == killed);
        untouched();
        fs::remove(copy);
    }
    {
        SCOPED_TRACE("the killed file and its journal copied to another folder");
        const fs::path other = dir / "other";
        fs::create_directories(other);
        write_file(other / "f", killed);
        write_file(journal_of(other / "f"), journal);
        for (const bool encrypt : {true, false}) {
            std::string err;
            EXPECT_EQ(ostrel(encrypt, other / "f", err), 10) << err;
            EXPECT_NE(err.find(journal_of(other / "f").string()), std::string::npos) << err;
            EXPECT_TRUE(read_file(other / "f") == killed);
            EXPECT_TRUE(read_file(journal_of(other / "f")) == journal);
        }
        fs::remove_all(other);
    }
    {
        SCOPED_TRACE("the pristine bytes put back under the killed file's name and inode");
        write_file(file, plain);
        for (const bool encrypt : {true, false}) {
            std::string err;
            EXPECT_EQ(ostrel(encrypt, file, err), 10) << err;
            EXPECT_NE(err.find("not as the interrupted run left them"), std::string::npos) << err;
            EXPECT_TRUE(read_file(file) == plain);
            EXPECT_TRUE(read_file(journal_of(file)) == journal);
        }
        write_file(file, killed);
    }
    {
        SCOPED_TRACE("the killed file renamed: recovered by volume and inode");
        fs::rename(file, dir / "renamed");
        std::string err;
        EXPECT_EQ(ostrel(true, dir / "renamed", err), 0) << err;
        EXPECT_TRUE(read_file(dir / "renamed") == cipher) << err;
        EXPECT_EQ(err.rfind("Recovered ", 0), 0u) << err;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"renamed"});
        fs::remove(dir / "renamed");
    }
    {
        SCOPED_TRACE("a twin started beside a live run");
        write_file(file, plain);
        const fs::path twin = dir / "twin";
        write_file(twin, plain);
        const pid_t live = start_child(true, file, -1, 3000);
        // Once the live run's newest record lies past its second zone, the twin is started.
        bool past = false;
        // Read from its bytes: the live run holds its journal, which no other run may open.
        for (int tries = 0; tries < 2000 && !past; ++tries) {
            past = newest_zone_start(journal_of(file)) >= 2 * zone;
            if (!past) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(past);
        std::string err;
        EXPECT_EQ(ostrel(true, twin, err), 0) << err;
        EXPECT_TRUE(read_file(twin) == cipher) << err;
        ::kill(live, SIGKILL);
        (void)wait_for(live);
        EXPECT_EQ(ostrel(false, file, err), 0) << err;
        EXPECT_TRUE(read_file(file) == plain) << err;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"f", "twin"}));
    }
}

// A copy that a journal under the copy's own name describes, but made for another inode: as any
// journal made for another file, code 10, nothing followed.
TEST_F(OstrelIdentity, TheCopysOwnNameIsNotEnough) {
    killed_run(file, 2 * zone / 512 + 1);
    const bytes killed = read_file(file);
    const bytes journal = read_file(journal_of(file));
    fs::rename(file, dir / "moved");
    write_file(file, killed);  // another inode under the old name
    std::string err;
    EXPECT_EQ(ostrel(false, file, err), 10) << err;
    EXPECT_TRUE(read_file(file) == killed);
    EXPECT_TRUE(read_file(journal_of(file)) == journal);
    // The file it was made for is found by volume and inode, under another name.
    fs::remove(file);
    EXPECT_EQ(ostrel(false, dir / "moved", err), 0) << err;
    EXPECT_TRUE(read_file(dir / "moved") == plain) << err;
}

// ---- Damage ----

using OstrelJournalDamage = OstrelJournalCase;

struct damage_tally {
    int recovered = 0;
    int refused = 0;  // code 10, file and journal untouched
    int mixes = 0;    // anything else: exit 0 with wrong bytes, or a change with another code
    std::string first_mix;
};

// Every bit of the header and of both slots' fixed fields flipped, a sample of the bits of their
// check arrays, every 512-byte truncation and a journal of zeros: each state recovered to
// encrypted and to plain from the killed file, each outcome the exact file asked for with the
// journal gone, or code 10 with file and journal as they were.
TEST_F(OstrelJournalDamage, EveryBitOfHeaderAndSlots) {
    const std::int64_t killed_at = 3 * zone / 512 + 3;
    killed_run(file, killed_at);
    const bytes killed = read_file(file);
    const bytes journal = read_file(journal_of(file));
    journal_header h;
    ASSERT_TRUE(decode_header(journal.data(), h));
    ASSERT_EQ(h.version, journal_version);
    const std::size_t slot = slot_size_of(h);
    ASSERT_EQ(journal.size(), journal_header_size + 2 * slot);

    damage_tally t;
    const auto recover_from = [&](const bytes& j, const std::string& what) {
        for (const bool encrypt : {true, false}) {
            write_file(file, killed);
            write_file(journal_of(file), j);
            std::string err;
            const int code = ostrel(encrypt, file, err);
            const bool gone = !fs::exists(journal_of(file));
            if (code == 0 && gone && read_file(file) == (encrypt ? cipher : plain)) {
                ++t.recovered;
            } else if (code == 10 && !gone && read_file(file) == killed &&
                       read_file(journal_of(file)) == j &&
                       err.find(journal_of(file).string()) != std::string::npos) {
                ++t.refused;
            } else if (t.mixes++ == 0) {
                t.first_mix = what + (encrypt ? ", -e" : ", decrypting") + ": code " +
                              std::to_string(code) + ": " + err;
            }
        }
    };
    const auto flip = [&](std::size_t bit) {
        bytes j = journal;
        j[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        recover_from(j, "bit " + std::to_string(bit));
    };
    // The header: every bit.
    for (std::size_t bit = 0; bit < 8 * journal_header_size; ++bit) flip(bit);
    // Each slot: every bit of its fixed fields, then every 37th bit of the rest.
    for (std::size_t s = 0; s < 2; ++s) {
        const std::size_t at = journal_header_size + s * slot;
        for (std::size_t bit = 8 * at; bit < 8 * (at + 104); ++bit) flip(bit);
        for (std::size_t bit = 8 * (at + 104); bit < 8 * (at + slot); bit += 37) flip(bit);
    }
    for (std::size_t size = 0; size < journal.size(); size += 512)
        recover_from(bytes(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(size)),
                     "cut to " + std::to_string(size));
    recover_from(bytes(journal.size(), 0), "zeros");
    EXPECT_EQ(t.mixes, 0) << t.first_mix;
    // Both kinds of outcome are met: a slot's damage in its unused bytes or a torn older slot is
    // passed over, most else refused.
    EXPECT_GT(t.recovered, 0);
    EXPECT_GT(t.refused, 0);
    std::printf("damage sweep: %d recovered, %d refused, %d mixes\n", t.recovered, t.refused,
                t.mixes);
}

// The newest record's slot torn by a kill during its write: its zone had not begun to move, and
// the older record's next-zone checks show it, so the state recovers; once that zone has moved
// the same damage is code 10.
TEST_F(OstrelJournalDamage, ATornNewestSlotIsPassedOverOnlyWhileItsZoneIsAsItWas) {
    killed_run(file, 3 * zone / 512 + 3);
    const bytes killed = read_file(file);
    journal_file jf;
    ASSERT_EQ(jf.open(journal_of(file).string()), journal_file::read_result::ok);
    const journal_record newest = jf.latest();
    const std::size_t slot = slot_size_of(jf.header());
    jf.close();
    bytes journal = read_file(journal_of(file));
    // The newest slot torn after its fixed fields (old zeros or another record's bytes there).
    const int newest_slot = static_cast<int>(newest.sequence % 2);
    const std::size_t at = journal_header_size + newest_slot * slot;
    std::fill(journal.begin() + static_cast<std::ptrdiff_t>(at + 150),
              journal.begin() + static_cast<std::ptrdiff_t>(at + slot), 0x5a);
    // The older record's zone is the newest's first: the newest's second zone had not begun
    // to move in the older record's view, but it has: code 10.
    for (const bool encrypt : {true, false}) {
        write_file(file, killed);
        write_file(journal_of(file), journal);
        std::string err;
        EXPECT_EQ(ostrel(encrypt, file, err), 10) << err;
        EXPECT_NE(err.find("damaged record"), std::string::npos) << err;
        EXPECT_TRUE(read_file(file) == killed);
    }
    // The same journal beside the file as it was before that zone began: recovered.
    bytes before = killed;
    std::copy(plain.begin() + static_cast<std::ptrdiff_t>(newest.zone_end - zone),
              plain.begin() + static_cast<std::ptrdiff_t>(newest.zone_end),
              before.begin() + static_cast<std::ptrdiff_t>(newest.zone_end - zone));
    for (const bool encrypt : {true, false}) {
        write_file(file, before);
        write_file(journal_of(file), journal);
        std::string err;
        EXPECT_EQ(ostrel(encrypt, file, err), 0) << err;
        EXPECT_TRUE(read_file(file) == (encrypt ? cipher : plain)) << err;
        EXPECT_FALSE(fs::exists(journal_of(file)));
    }
}

// ---- Trust ----

using OstrelTrust = OstrelJournalCase;

// A link, a FIFO and a folder planted as the journal, a journal of another user's and one that
// others may write: code 10 with one line naming it, nothing followed or changed; the journal a
// run makes is 0600.
TEST_F(OstrelTrust, PlantedJournals) {
    killed_run(file, 2 * zone / 512 + 5);
    const bytes killed = read_file(file);
    const bytes journal = read_file(journal_of(file));
    struct stat st {};
    ASSERT_EQ(::stat(journal_of(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const fs::path target = dir / "elsewhere";
    write_file(target, journal);
    fs::remove(journal_of(file));

    struct planted {
        const char* what;
        void (*plant)(const fs::path& journal, const fs::path& target, const bytes& content);
        bool needs_root;
    };
    const planted cases[] = {
        {"a symbolic link",
         [](const fs::path& jp, const fs::path& to, const bytes&) { fs::create_symlink(to, jp); },
         false},
        {"a FIFO",
         [](const fs::path& jp, const fs::path&, const bytes&) {
             ASSERT_EQ(::mkfifo(jp.c_str(), 0600), 0);
         },
         false},
        {"a folder",
         [](const fs::path& jp, const fs::path&, const bytes&) { fs::create_directory(jp); },
         false},
        {"writable by others",
         [](const fs::path& jp, const fs::path&, const bytes& b) {
             write_file(jp, b);
             ASSERT_EQ(::chmod(jp.c_str(), 0606), 0);
         },
         false},
        {"another user's",
         [](const fs::path& jp, const fs::path&, const bytes& b) {
             write_file(jp, b);
             ASSERT_EQ(::chmod(jp.c_str(), 0600), 0);
             ASSERT_EQ(::chown(jp.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const planted& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
        c.plant(journal_of(file), target, journal);
        for (const bool encrypt : {true, false}) {
            std::string err;
            EXPECT_EQ(ostrel(encrypt, file, err), 10) << err;
            EXPECT_NE(err.find("The journal " + journal_of(file).string() + " "), std::string::npos)
                << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_TRUE(read_file(file) == killed);
            EXPECT_TRUE(read_file(target) == journal);
        }
        fs::remove_all(journal_of(file));
    }
    // Found elsewhere for the file renamed, made for it but another user's: not used either.
    if (::geteuid() == 0) {
        write_file(journal_of(file), journal);
        ASSERT_EQ(::chown(journal_of(file).c_str(), 65534, 65534), 0);
        fs::rename(file, dir / "renamed");
        std::string err;
        EXPECT_EQ(ostrel(true, dir / "renamed", err), 10) << err;
        EXPECT_NE(err.find(journal_of(file).string()), std::string::npos) << err;
        EXPECT_TRUE(read_file(dir / "renamed") == killed);
        fs::rename(dir / "renamed", file);
        fs::remove(journal_of(file));
    }
    // The journal itself, after all: recovered.
    write_file(journal_of(file), journal);
    std::string err;
    EXPECT_EQ(ostrel(true, file, err), 0) << err;
    EXPECT_TRUE(read_file(file) == cipher);
}

// A power cut between the journal's link and its folder's sync can keep the temporary name too:
// the recovery takes it away with the journal.
TEST_F(OstrelTrust, ALeftoverNewNameGoes) {
    killed_run(file, 2 * zone / 512 + 5);
    fs::create_hard_link(journal_of(file), fs::path(journal_of(file).string() + ".new"));
    std::string err;
    EXPECT_EQ(ostrel(false, file, err), 0) << err;
    EXPECT_TRUE(read_file(file) == plain) << err;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f"});
}

}  // namespace
