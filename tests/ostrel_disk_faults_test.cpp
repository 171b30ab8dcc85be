// SPDX-License-Identifier: MIT
// A failing disk under the journal, on every system the tools run on: each kind of journal call
// (a record's write, a record's sync, a sync of the file's pages) refused at the journal file's
// interface, before any block moved and once some had, and the run ends as the protocol says:
// code 11 with the file as it was and nothing beside it, or code 7 with a journal the next run
// recovers from to the model's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/command.h"
#include "ostrel/journal.h"
#include "ostrel/test_hooks.h"
#include "platform/test_hooks.h"
#include "tests/support/command_call.h"
#include "tests/support/journal_faults.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;

const std::string key = "disk faults key";

// Four zones of 16 KiB and a tail step of 21 bytes: six records (record 0, one a zone, the
// tail's) and five syncs of the file's pages (one a zone, the tail's).
constexpr std::uint64_t zone = 16 * 1024;
constexpr std::uint64_t test_length = 4 * zone + 5;

enum class call_kind { record_write, record_sync, view_sync };

struct disk_case {
    const char* what;
    call_kind kind;
    int ordinal;  // calls of that kind that succeed before one fails
    int code;     // 11: before any block moved; 7: after
};

// clang-format off
const disk_case disk_cases[] = {
    {"record 0's write",             call_kind::record_write, 0, 11},
    {"the first move's record write", call_kind::record_write, 1, 11},
    {"the third zone's record write", call_kind::record_write, 3, 7},
    {"the tail's record write",       call_kind::record_write, 5, 7},
    {"the first sync, the journal's", call_kind::record_sync,  0, 11},
    {"the second zone's record sync", call_kind::record_sync,  2, 7},
    {"the first zone's page sync",    call_kind::view_sync,    0, 7},
    {"the tail's page sync",          call_kind::view_sync,    4, 7},
};
// clang-format on

platform::hook_count& budget_of(call_kind k) {
    switch (k) {
        case call_kind::record_write:
            return platform::test_hooks.journal_writes_left;
        case call_kind::record_sync:
            return platform::test_hooks.journal_syncs_left;
        default:
            return platform::test_hooks.view_syncs_left;
    }
}

class OstrelDiskFaults : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_test_folder("ostrel_disk_faults"); }
    void TearDown() override {
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        clear_journal_faults();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int ostrel(bool encrypt, const fs::path& file, std::string& err) {
        std::vector<std::string> args{"ostrel"};
        if (encrypt) args.push_back("-e");
        args.insert(args.end(), {"-k", key, file.string()});
        return call_capturing(standard_stream::err, run_ostrel, args, err);
    }

    fs::path dir_;
};

TEST_F(OstrelDiskFaults, EachJournalCallThatFailsEndsTheRunAsItsProtocolSays) {
    const fs::path file = dir_ / "f";
    const fs::path journal = file.string() + journal_suffix;
    const bytes plain = random_bytes(test_length, 41);
    const bytes cipher = oracle_stealing_encrypt(padded_key(key), plain);
    for (const bool encrypt : {true, false}) {
        const bytes& start = encrypt ? plain : cipher;
        const bytes& done = encrypt ? cipher : plain;
        for (const disk_case& c : disk_cases) {
            SCOPED_TRACE(std::string(c.what) + (encrypt ? ", -e" : ", -d"));
            write_file(file, start);
            mapped_transform_seams& m = ostrel_test_hooks.mapped_transform;
            m = mapped_transform_seams{};
            m.zone_bytes = zone;
            m.window_bytes = 2 * zone;
            clear_journal_faults();
            platform::test_hooks.faults_fired = 0;
            budget_of(c.kind) = c.ordinal;
            std::string err;
            const int code = ostrel(encrypt, file, err);
            const int fired = platform::test_hooks.faults_fired;
            ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
            clear_journal_faults();
            // The refusal came from the call itself: a budget that no call spends fires nothing.
            EXPECT_GE(fired, 1);
            EXPECT_EQ(code, c.code) << err;
            if (c.code == 11) {
                EXPECT_TRUE(read_file(file) == start);
                EXPECT_EQ(names_in(dir_), std::vector<std::string>{"f"});
                continue;
            }
            ASSERT_TRUE(fs::exists(journal)) << err;
            // The journal left describes the file: the next run takes it to the whole state.
            EXPECT_EQ(ostrel(encrypt, file, err), 0) << err;
            EXPECT_TRUE(read_file(file) == done);
            EXPECT_EQ(names_in(dir_), std::vector<std::string>{"f"});
        }
    }
}

}  // namespace
