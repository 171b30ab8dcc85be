// SPDX-License-Identifier: MIT
// The crash journal on its own: keyed sector checks that tell every state of a sector apart and
// reveal nothing without the key, and a file whose torn or stale records are never trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ostrel/journal.h"
#include "ostrel/transform.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace {

struct keyed {
    explicit keyed(const char* text) {
        EXPECT_EQ(prepare_schedules(text, &enc, &dec), 0);
        derive_journal_keys(&enc, keys);
    }
    aes::enc_schedule enc{};
    aes::dec_schedule dec{};
    journal_keys keys;
};

TEST(JournalChecks, EveryBlockOffsetAndKeyCounts) {
    const keyed a("journal key one");
    const keyed b("journal key two");
    bytes sector = random_bytes(512, 7);
    const std::uint64_t base = sector_check(a.keys, 4096, sector.data(), 512);
    EXPECT_NE(base, sector_check(b.keys, 4096, sector.data(), 512));
    EXPECT_NE(base, sector_check(a.keys, 4096 + 512, sector.data(), 512));
    EXPECT_NE(base, sector_check(a.keys, 4096, sector.data(), 496));  // a shorter last sector
    // One bit in any block, and two blocks swapped, change the check.
    for (std::size_t block = 0; block < 32; ++block) {
        bytes changed = sector;
        changed[block * 16 + 5] ^= 0x10;
        EXPECT_NE(base, sector_check(a.keys, 4096, changed.data(), 512)) << block;
    }
    bytes swapped = sector;
    std::swap_ranges(swapped.begin(), swapped.begin() + 16, swapped.begin() + 16);
    EXPECT_NE(base, sector_check(a.keys, 4096, swapped.data(), 512));
    // Equal sectors at equal offsets agree, so recovery can recompute them.
    const bytes copy = sector;
    EXPECT_EQ(base, sector_check(a.keys, 4096, copy.data(), 512));
}

TEST(JournalChecks, ZoneChecksAreThoseOfItsSectors) {
    const keyed a("zone");
    // Whole batches of sectors, then single ones, then a short last sector.
    constexpr std::size_t sectors = 37;
    const bytes zone = random_bytes(512 * sectors + 48, 11);
    std::vector<std::uint64_t> out(sectors + 1);
    sector_checks(a.keys, 1 << 20, zone.data(), zone.size(), out.data());
    for (std::size_t i = 0; i < sectors; ++i)
        EXPECT_EQ(out[i], sector_check(a.keys, (1 << 20) + 512 * i, zone.data() + 512 * i, 512))
            << i;
    EXPECT_EQ(out[sectors],
              sector_check(a.keys, (1 << 20) + 512 * sectors, zone.data() + 512 * sectors, 48));
}

journal_header header_for(const keyed& k, std::uint64_t zone = 4096) {
    journal_header h;
    h.encrypt = true;
    h.file_length = 123456;
    h.device = 1;
    h.inode = 2;
    h.zone_bytes = zone;
    std::memcpy(h.key_check, k.keys.key_check, 16);
    return h;
}

journal_record record_for(std::uint64_t zone_start, std::uint64_t seed) {
    journal_record r;
    r.zone_start = zone_start;
    r.zone_end = zone_start + 4096;
    r.move = MOVE_FORWARD;
    for (int i = 0; i < 8; ++i) r.checks.push_back(seed * 100 + i);
    return r;
}

class JournalFile : public ::testing::Test {
  protected:
    void SetUp() override { dir = make_test_folder("ostrel_journal"); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path() const { return (dir / "f.ostrel-journal").string(); }

    // Overwrites `n` bytes at `at` of the journal file with `value`.
    void scribble(std::uint64_t at, std::size_t n, std::uint8_t value) const {
        std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        const std::string junk(n, static_cast<char>(value));
        f.write(junk.data(), static_cast<std::streamsize>(n));
    }
    // The slots of a journal of 4096-byte zones, each sized for a range of two (and, from
    // version 3, the next zone and the sentinels).
    static std::uint64_t span() {
        journal_header h;
        h.zone_bytes = 4096;
        return record_span(h);
    }
    static std::uint64_t slot_at(int i) {
        journal_header h;
        h.zone_bytes = 4096;
        return journal_header_size + std::uint64_t{slot_size_of(h)} * i;
    }

    std::filesystem::path dir;
};

TEST_F(JournalFile, NewestWholeRecordWinsTornAndStaleOnesAreSkipped) {
    const keyed k("file key");
    {
        journal_file j;
        ASSERT_EQ(j.create(path(), header_for(k)), platform::journal_create::created);
        // Made under its temporary name; the first record gives it its own.
        const std::string temp = path() + ".new";
        EXPECT_FALSE(std::filesystem::exists(path()));
        EXPECT_EQ(std::filesystem::file_size(temp), journal_bytes_of(header_for(k)));
        for (std::uint64_t z = 0; z < 3; ++z) ASSERT_TRUE(j.write_record(record_for(z * 4096, z)));
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_EQ(std::filesystem::file_size(path()), journal_bytes_of(header_for(k)));
    }
    journal_file j;
    ASSERT_EQ(j.open(path()), journal_file::read_result::ok);
    EXPECT_EQ(j.header().file_length, 123456u);
    EXPECT_EQ(std::memcmp(j.header().key_check, k.keys.key_check, 16), 0);
    EXPECT_EQ(j.latest().sequence, 3u);
    EXPECT_EQ(j.latest().zone_start, 8192u);
    EXPECT_EQ(j.latest().checks, record_for(8192, 2).checks);
    j.close();

    // Records 1 and 3 went to slot 0, record 2 to slot 1. Each way of spoiling record 3 falls
    // back to record 2, the stale one, and says that a slot was damaged: the recovery must then
    // show that record 3's zone had not begun to move.
    struct spoil {
        const char* what;
        std::uint64_t offset;  // inside slot 0
        std::size_t length;
        std::uint8_t value;
    };
    const spoil cases[] = {
        {"a torn tail of the slot (old zero bytes)", 100, 400, 0},
        {"one flipped byte in a check", 90, 1, 0x5a},
        {"a torn start", 0, 8, 0},
        {"the sector count", 40, 1, 0xff},
    };
    for (const spoil& c : cases) {
        SCOPED_TRACE(c.what);
        {
            journal_file w;
            ASSERT_EQ(w.open(path()), journal_file::read_result::ok);
            if (w.latest().sequence != 3) {  // put record 3 back in slot 0 for the next case
                ASSERT_EQ(w.latest().sequence, 2u);
                ASSERT_TRUE(w.write_record(record_for(8192, 2)));
            }
        }
        scribble(slot_at(0) + c.offset, c.length, c.value);
        journal_file r;
        ASSERT_EQ(r.open(path()), journal_file::read_result::ok);
        EXPECT_EQ(r.latest().sequence, 2u);
        EXPECT_EQ(r.latest().zone_start, 4096u);
        EXPECT_TRUE(r.damaged_slot());
    }
    // Both slots spoiled, or a spoiled header: unreadable.
    scribble(slot_at(1) + 60, 1, 0x77);
    journal_file none;
    EXPECT_EQ(none.open(path()), journal_file::read_result::unreadable);
    none.close();
    scribble(20, 1, 0x33);
    journal_file bad;
    EXPECT_EQ(bad.open(path()), journal_file::read_result::unreadable);
}

TEST_F(JournalFile, ACutFileAndAForeignFileAreUnreadable) {
    const keyed k("cut");
    {
        journal_file j;
        ASSERT_EQ(j.create(path(), header_for(k)), platform::journal_create::created);
        ASSERT_TRUE(j.write_record(record_for(0, 1)));
    }
    std::filesystem::resize_file(path(), journal_bytes_of(header_for(k)) - 1);
    journal_file cut;
    EXPECT_EQ(cut.open(path()), journal_file::read_result::unreadable);
    cut.close();
    write_file(path(), random_bytes(journal_bytes_of(header_for(k)), 3));
    journal_file foreign;
    EXPECT_EQ(foreign.open(path()), journal_file::read_result::unreadable);
    foreign.close();
    journal_file missing;
    EXPECT_EQ(missing.open((dir / "none").string()), journal_file::read_result::missing);
}

// Version 2 slots hold a record of two zones and no more; a version 1 journal, its slots sized
// for one zone, is still read and written; an unknown version is unreadable.
TEST_F(JournalFile, VersionsAndTheirSlots) {
    const keyed k("versions");
    // 53 sectors: a one-zone record then fills its 512-byte slot exactly.
    constexpr std::uint64_t zone = 53 * 512;
    const auto range = [](std::uint64_t start, std::uint64_t zones, std::uint64_t seed) {
        journal_record r;
        r.zone_start = start;
        r.zone_end = start + zones * zone;
        for (std::uint64_t i = 0; i < zones * zone / 512; ++i) r.checks.push_back(seed + i);
        return r;
    };
    const journal_record two = range(zone, 2, 500);
    {
        journal_file j;
        ASSERT_EQ(j.create(path(), header_for(k, zone)), platform::journal_create::created);
        EXPECT_FALSE(j.write_record(range(0, 3, 1)));
        ASSERT_TRUE(j.write_record(two));
    }
    journal_file back;
    ASSERT_EQ(back.open(path()), journal_file::read_result::ok);
    EXPECT_EQ(back.header().version, journal_version);
    EXPECT_EQ(zones_per_record(back.header()), 2u);
    EXPECT_EQ(back.latest().zone_end, two.zone_end);
    EXPECT_EQ(back.latest().checks, two.checks);
    back.close();

    // Laid out as the first version wrote it.
    std::filesystem::remove(path());
    journal_header h1 = header_for(k, zone);
    h1.version = 1;
    const std::size_t slot1 = record_slot_size(zone);
    ASSERT_EQ(slot1, 512u);
    bytes old_file(journal_file_bytes(zone), 0);
    encode_header(h1, old_file.data());
    journal_record first = range(zone, 1, 40);
    first.sequence = 1;
    ASSERT_TRUE(encode_record(first, old_file.data() + journal_header_size, slot1, 1));
    journal_record as_read;
    EXPECT_FALSE(decode_record(old_file.data() + journal_header_size, slot1, as_read));
    write_file(path(), old_file);
    {
        journal_file old;
        ASSERT_EQ(old.open(path()), journal_file::read_result::ok);
        EXPECT_EQ(zones_per_record(old.header()), 1u);
        EXPECT_EQ(old.latest().checks, first.checks);
        EXPECT_FALSE(old.write_record(two));  // its slots hold one zone
        ASSERT_TRUE(old.write_record(range(2 * zone, 1, 60)));
    }
    EXPECT_EQ(std::filesystem::file_size(path()), journal_file_bytes(zone));
    journal_file reread;
    ASSERT_EQ(reread.open(path()), journal_file::read_result::ok);
    EXPECT_EQ(reread.latest().zone_start, 2 * zone);
    EXPECT_EQ(reread.latest().sequence, 2u);
    reread.close();

    journal_header h3 = header_for(k, zone);
    h3.version = journal_version + 1;
    bytes future(journal_file_bytes(2 * zone), 0);
    encode_header(h3, future.data());
    write_file(path(), future);
    journal_file unknown;
    EXPECT_EQ(unknown.open(path()), journal_file::read_result::unreadable);
}

TEST_F(JournalFile, CreationIsExclusive) {
    const keyed k("x");
    journal_file a;
    ASSERT_EQ(a.create(path(), header_for(k)), platform::journal_create::created);
    journal_file b;
    // While it is made (its temporary name held), and once it has its name.
    EXPECT_EQ(b.create(path(), header_for(k)), platform::journal_create::exists);
    ASSERT_TRUE(a.write_record(record_for(0, 1)));
    EXPECT_EQ(b.create(path(), header_for(k)), platform::journal_create::exists);
    EXPECT_TRUE(a.remove());
    EXPECT_FALSE(std::filesystem::exists(path()));
    // One that ends before its first record leaves nothing either.
    journal_file c;
    ASSERT_EQ(c.create(path(), header_for(k)), platform::journal_create::created);
    EXPECT_TRUE(c.remove());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(JournalFile, HoldsNothingOfTheKey) {
    const std::string text = "a key text of thirty-two bytes!!";
    const keyed k(text.c_str());
    {
        journal_file j;
        ASSERT_EQ(j.create(path(), header_for(k)), platform::journal_create::created);
        ASSERT_TRUE(j.write_record(record_for(0, 1)));
    }
    const bytes all = read_file(path());
    const std::string in(all.begin(), all.end());
    // No 6 bytes in a row of the key bytes, nor of either schedule's round keys.
    for (std::size_t i = 0; i + 6 <= text.size(); ++i)
        EXPECT_EQ(in.find(text.substr(i, 6)), std::string::npos) << i;
    const auto* rk = reinterpret_cast<const char*>(&k.enc);
    for (std::size_t i = 0; i + 8 <= sizeof k.enc; i += 8)
        EXPECT_EQ(in.find(std::string(rk + i, 8)), std::string::npos) << i;
}

TEST(JournalRecords, InconsistentRecordsAreRefused) {
    const std::size_t slot = record_slot_size(4096);
    struct bad_case {
        const char* what;
        void (*spoil)(journal_record&);
    };
    const bad_case cases[] = {
        {"a check short", [](journal_record& r) { r.checks.pop_back(); }},
        {"zone end before start", [](journal_record& r) { r.zone_end = r.zone_start - 1; }},
        {"an unknown move", [](journal_record& r) { r.move = 9; }},
        {"a tail with checks", [](journal_record& r) { r.tail_length = 20; }},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        journal_record r = record_for(8192, 1);
        c.spoil(r);
        std::vector<std::uint8_t> buf(slot);
        if (!encode_record(r, buf.data(), slot)) continue;  // refused already on the way in
        journal_record back;
        EXPECT_FALSE(decode_record(buf.data(), slot, back));
    }
    // A tail zone: its bytes and no checks.
    journal_record tail;
    tail.zone_start = 1000;
    tail.zone_end = 1020;
    tail.tail_length = 20;
    tail.move = MOVE_PUT_BACK;
    tail.reason = REASON_SIGNAL;
    for (std::uint8_t i = 0; i < 20; ++i) tail.tail[i] = i;
    std::vector<std::uint8_t> buf(slot);
    ASSERT_TRUE(encode_record(tail, buf.data(), slot));
    journal_record back;
    ASSERT_TRUE(decode_record(buf.data(), slot, back));
    EXPECT_EQ(std::memcmp(back.tail, tail.tail, 32), 0);
    EXPECT_EQ(back.reason, REASON_SIGNAL);
    // More checks than the slot holds are refused when encoding.
    journal_record big = record_for(0, 1);
    big.checks.resize(slot / 8);
    EXPECT_FALSE(encode_record(big, buf.data(), slot));
}

TEST(JournalPlaces, BesideTheResolvedFileOrTooLong) {
    const auto dir = make_test_folder("ostrel_place");
    write_file(dir / "data.bin", bytes(16));
    std::filesystem::create_directories(dir / "links");
    std::filesystem::create_symlink(dir / "data.bin", dir / "links" / "alias");
    const std::string real = std::filesystem::canonical(dir).string();
    EXPECT_EQ(journal_path_beside((dir / "links" / "alias").string().c_str()),
              real + "/data.bin.ostrel-journal");
    const std::string long_name(250, 'n');
    write_file(dir / long_name, bytes(16));
    EXPECT_EQ(journal_path_beside((dir / long_name).string().c_str()), "");
    EXPECT_EQ(journal_path_beside((dir / "missing").string().c_str()), "");
    // State-folder names differ for every field.
    std::set<std::string> names{
        journal_name_in_state_folder(1, 2, 3), journal_name_in_state_folder(2, 2, 3),
        journal_name_in_state_folder(1, 3, 3), journal_name_in_state_folder(1, 2, 4)};
    EXPECT_EQ(names.size(), 4u);
    std::filesystem::remove_all(dir);
}

}  // namespace
