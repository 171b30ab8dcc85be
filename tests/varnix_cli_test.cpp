// SPDX-License-Identifier: MIT
// The varnix command run as a process: every result code with its exact standard output and exit
// status, which files exist afterwards, and the encrypted file checked with libcrypto's CBC.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/command_call.h"
#include "tests/support/crypto_oracle.h"
#include "tests/support/process_runner.h"
#include "tests/support/reason_line.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"
#include "varnix/command.h"

#ifndef VARNIX_PATH
#error "VARNIX_PATH must name the varnix executable"
#endif

namespace {

namespace fs = std::filesystem;

const char* const usage = "usage: varnix in_filename out_filename [d/e] key_in_hex\n";
const char* const not_hex = "key must be in hexadecimal notation\n";
const char* const too_long = "The key value is too long\n";
const char* const bad_length = "The key length must be 32, 48 or 64 hexadecimal digits\n";

const std::string key128 = "000102030405060708090a0b0c0d0e0f";
const std::string key192 = key128 + "1011121314151617";
const std::string key256 = key128 + "101112131415161718191a1b1c1d1e1f";

class VarnixProcess : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_test_folder("varnix_cli"); }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Runs varnix with exactly these arguments, standard output and error into files.
    process_result run(const std::vector<std::string>& args) const {
        process_launch launch;
        launch.program = VARNIX_PATH;
        launch.args = args;
        launch.out_path = path("stdout.txt").string();
        launch.err_path = path("stderr.txt").string();
        const process_result r = run_process(launch);
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.exited);
        return r;
    }

    // Checks a run's exit status (the result code as the system reports it) and messages; the
    // message goes through the text stream of a console program (CR LF on Windows).
    void expect_run(const std::vector<std::string>& args, int result, const std::string& message) {
        const process_result r = run(args);
        EXPECT_EQ(r.status, exit_status_of(result));
        EXPECT_EQ(r.out, as_console_text(message));
        EXPECT_EQ(r.err, "");
    }

    // The same for a failure with a file: the message, then on standard error the line that
    // names `name` and the reason (see reason_line_matches for an empty one).
    void expect_failure(const std::vector<std::string>& args, int result,
                        const std::string& message, const std::string& name,
                        const std::string& reason) {
        const process_result r = run(args);
        EXPECT_EQ(r.status, exit_status_of(result));
        EXPECT_EQ(r.out, as_console_text(message));
        EXPECT_TRUE(reason_line_matches(r.err, "varnix", name, reason))
            << "standard error: " << r.err;
    }

    fs::path dir_;
};

// Win32 codes of the reasons the tests expect on Windows.
constexpr int windows_file_not_found = 2;  // ERROR_FILE_NOT_FOUND
constexpr int windows_path_not_found = 3;  // ERROR_PATH_NOT_FOUND
const char* const same_file = "the output is the input file";
const char* const too_short = "fewer than 16 bytes, shorter than anything encrypted";

// ---- Arguments and key (-1 to -4) ----

struct ArgCase {
    const char* what;
    std::vector<std::string> args;  // "IN" and "OUT" stand for existing input and a new output
    int result;
    const char* message;
};

TEST_F(VarnixProcess, ArgumentAndKeyFailures) {
    const std::string hex64(64, 'a');
    // clang-format off
    const ArgCase cases[] = {
        {"no arguments",           {},                                   -1, usage},
        {"three arguments",        {"IN", "OUT", "e"},                   -1, usage},
        {"five arguments",         {"IN", "OUT", "e", key128, "x"},      -1, usage},
        {"mode x beats a bad key", {"IN", "OUT", "x", "zz"},             -1, usage},
        {"empty mode",             {"IN", "OUT", "", key128},            -1, usage},
        {"0x prefix",              {"IN", "OUT", "e", "0x" + key128},    -2, not_hex},
        {"bad digit inside",       {"IN", "OUT", "e", std::string(20, '1') + "g" + std::string(11, '1')}, -2, not_hex},
        {"bad digit, too long",    {"IN", "OUT", "d", "12z" + std::string(70, '1')}, -2, not_hex},
        {"bad 64th digit",         {"IN", "OUT", "e", std::string(63, '1') + "-"}, -2, not_hex},
        {"65 digits",              {"IN", "OUT", "e", hex64 + "a"},      -3, too_long},
        {"64 digits and z",        {"IN", "OUT", "e", hex64 + "z"},      -3, too_long},
        {"empty key",              {"IN", "OUT", "e", ""},               -4, bad_length},
        {"31 digits",              {"IN", "OUT", "e", std::string(31, 'F')}, -4, bad_length},
        {"33 digits",              {"IN", "OUT", "e", std::string(33, 'F')}, -4, bad_length},
        {"40 digits",              {"IN", "OUT", "d", std::string(40, 'F')}, -4, bad_length},
        {"63 digits",              {"IN", "OUT", "e", std::string(63, 'F')}, -4, bad_length},
    };
    // clang-format on
    write_file(path("in"), random_bytes(40, 1));
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        for (auto& a : args) {
            if (a == "IN") a = path("in").string();
            if (a == "OUT") a = path("out").string();
        }
        expect_run(args, c.result, c.message);
        // No failure before the files are opened may create the output.
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

// ---- Files (-5 to -8) ----

TEST_F(VarnixProcess, MissingInputLeavesOutputAbsent) {
    const std::string in = path("missing").string();
    expect_failure({in, path("out").string(), "e", key128}, -5,
                   "The input file: " + in + " could not be opened\n", in,
                   system_reason(ENOENT, windows_file_not_found));
    EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(VarnixProcess, OutputThatCannotBeCreated) {
    write_file(path("in"), random_bytes(10, 2));
    const std::string out = path("no_such_dir/out").string();
    expect_failure({path("in").string(), out, "e", key128}, -6,
                   "The output file: " + out + " could not be opened\n", out,
                   system_reason(ENOENT, windows_path_not_found));
}

// Opening the input itself for writing would truncate it before it was read.
TEST_F(VarnixProcess, OutputNamingTheInputIsRefusedAndInputKept) {
    const bytes original = random_bytes(100, 3);
    write_file(path("in"), original);
    fs::create_hard_link(path("in"), path("hardlink"));
    fs::create_directories(path("sub"));
    const std::string in = path("in").string();
    std::vector<std::string> spellings = {in, path("hardlink").string(),
                                          path("sub/../in").string()};
    // Windows lets only privileged users make symbolic links; where it is refused, that
    // spelling is not tried.
    std::error_code no_symlink;
    fs::create_symlink(path("in"), path("symlink"), no_symlink);
#ifndef _WIN32
    ASSERT_FALSE(no_symlink) << no_symlink.message();
#endif
    if (!no_symlink) spellings.push_back(path("symlink").string());
    for (const std::string& out : spellings) {
        for (const char* mode : {"e", "d"}) {
            SCOPED_TRACE(out + " " + mode);
            expect_failure({in, out, mode, key128}, -6,
                           "The output file: " + out + " could not be opened\n", out, same_file);
            EXPECT_EQ(read_file(path("in")), original);
        }
    }
}

// A stream of 15 bytes is too short to be an encrypted one.
TEST_F(VarnixProcess, ShortStreamIsAReadFailure) {
    write_file(path("short"), random_bytes(15, 4));
    const std::string in = path("short").string();
    expect_failure({in, path("out").string(), "d", key128}, -7,
                   "Error reading from input file: " + in + "\n", in, too_short);
    EXPECT_EQ(read_file(path("out")), bytes{});
}

// A directory as input is refused before the output is opened, so an existing output keeps its
// bytes and a missing one is not created (POSIX opens a directory for reading, so a check that
// waits for the first read would truncate the output first).
TEST_F(VarnixProcess, DirectoryInputIsRefusedAndOutputUntouched) {
    fs::create_directories(path("dir"));
    const bytes kept = random_bytes(300, 4);
    const std::string in = path("dir").string();
    for (const char* mode : {"e", "d"}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(mode) + (existing ? " existing output" : " no output"));
            fs::remove(path("out"));
            if (existing) write_file(path("out"), kept);
            expect_failure({in, path("out").string(), mode, key128}, -5,
                           "The input file: " + in + " could not be opened\n", in,
                           system_reason(EISDIR));
            if (existing) {
                EXPECT_EQ(read_file(path("out")), kept);
            } else {
                EXPECT_FALSE(fs::exists(path("out")));
            }
        }
    }
}

#ifndef _WIN32
// A device is no directory: it is read like a file, here the empty input of /dev/null. Too short
// to decrypt, it fails, and the failed run leaves the earlier output as it was.
TEST_F(VarnixProcess, DeviceInputIsReadLikeAFile) {
    write_file(path("out"), random_bytes(300, 5));
    expect_run({"/dev/null", path("out").string(), "e", key128}, 0, "");
    const bytes sealed = read_file(path("out"));
    EXPECT_EQ(sealed.size(), 16u);
    expect_failure({"/dev/null", path("out").string(), "d", key128}, -7,
                   "Error reading from input file: /dev/null\n", "/dev/null", too_short);
    EXPECT_EQ(read_file(path("out")), sealed);
}
#endif

// /dev/full takes bytes into the stream's buffer and refuses them when it is flushed, so only a
// checked close catches it.
TEST_F(VarnixProcess, FullDeviceIsAWriteFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write_file(path("in"), random_bytes(40, 5));
    for (const char* mode : {"e", "d"}) {
        SCOPED_TRACE(mode);
        expect_failure({path("in").string(), "/dev/full", mode, key256}, -8,
                       "Error writing to output file: /dev/full\n", "/dev/full",
                       system_reason(ENOSPC));
    }
}

// ---- Success ----

// The stream of a 32-byte plaintext is IV || plain CBC, which libcrypto can decrypt.
bytes libcrypto_cbc_decrypt(const bytes& key, const bytes& stream) {
    const bytes iv(stream.begin(), stream.begin() + 16);
    return oracle_aes(true, false, key, iv, bytes(stream.begin() + 16, stream.end()));
}

TEST_F(VarnixProcess, RoundTripsSilentlyForEveryKeySizeAndModeSpelling) {
    struct Case {
        std::string key;
        const char* enc_mode;
        const char* dec_mode;
    };
    const Case cases[] = {{key128, "e", "d"},
                          {key192, "E", "D"},
                          {key256, "Encrypt", "decrypt"},
                          {key128, "enc", "dz"}};
    for (const Case& c : cases) {
        for (std::size_t len : {0u, 7u, 16u, 33u, 1000u}) {
            SCOPED_TRACE(std::to_string(c.key.size()) + " digits, " + c.enc_mode + ", " +
                         std::to_string(len));
            const bytes plain = random_bytes(len, static_cast<std::uint32_t>(len));
            write_file(path("plain"), plain);
            expect_run({path("plain").string(), path("enc").string(), c.enc_mode, c.key}, 0, "");
            EXPECT_EQ(read_file(path("enc")).size(), len + 16);
            expect_run({path("enc").string(), path("dec").string(), c.dec_mode, c.key}, 0, "");
            EXPECT_EQ(read_file(path("dec")), plain);
        }
    }
}

// Names beyond any one code page: Cyrillic, Chinese, Greek with Latin accents. On Windows they
// reach the tool through its UTF-16 command line and the wide file calls; a message shows the
// name as typed (here, written to a file, as UTF-8).
const char* const script_names[] = {
    u8"файл.txt",
    u8"密码.bin",
    u8"αβγ café 中.dat",
};

TEST_F(VarnixProcess, NamesOfAnyScriptOpenRoundTripAndShowAsTyped) {
    const bytes plain = random_bytes(45, 31);
    for (const char* name : script_names) {
        SCOPED_TRACE(name);
        const std::string in = (dir_ / fs::u8path(name)).u8string();
        const std::string enc = (dir_ / fs::u8path(std::string("enc ") + name)).u8string();
        const std::string dec = (dir_ / fs::u8path(std::string("dec ") + name)).u8string();
        write_file(fs::u8path(in), plain);
        expect_run({in, enc, "e", key128}, 0, "");
        EXPECT_EQ(read_file(fs::u8path(enc)).size(), plain.size() + 16);
        expect_run({enc, dec, "d", key128}, 0, "");
        EXPECT_EQ(read_file(fs::u8path(dec)), plain);

        const std::string missing = (dir_ / fs::u8path(std::string("no ") + name)).u8string();
        expect_failure({missing, enc, "e", key128}, -5,
                       "The input file: " + missing + " could not be opened\n", missing,
                       system_reason(ENOENT, windows_file_not_found));
        const std::string nowhere = (dir_ / fs::u8path(name) / fs::u8path(name)).u8string();
        expect_failure({in, nowhere, "e", key128}, -6,
                       "The output file: " + nowhere + " could not be opened\n", nowhere,
                       system_reason(ENOTDIR, windows_path_not_found));
    }
}

// A name of more than 260 characters (MAX_PATH on Windows) opens like any other.
TEST_F(VarnixProcess, LongNamesOpen) {
    fs::path folder = dir_;
    for (int i = 0; i < 3; ++i) folder /= fs::u8path(std::string(90, static_cast<char>('a' + i)));
    std::error_code made;
    fs::create_directories(folder, made);
    const bytes plain = random_bytes(40, 32);
    write_file(folder / "in", plain);
    if (made || read_file(folder / "in") != plain) {
        GTEST_SKIP() << "this system cannot make a folder this deep for the test";
    }
    const std::string in = (folder / "in").u8string();
    const std::string enc = (folder / "enc").u8string();
    const std::string dec = (folder / "dec").u8string();
    ASSERT_GT(in.size(), 260u);
    expect_run({in, enc, "e", key256}, 0, "");
    expect_run({enc, dec, "d", key256}, 0, "");
    EXPECT_EQ(read_file(folder / "dec"), plain);
    // One by one: on Windows the runtime's remove_all cannot walk names this long.
    for (const char* name : {"in", "enc", "dec"}) fs::remove(folder / name, made);
    for (fs::path p = folder; p != dir_; p = p.parent_path()) fs::remove(p, made);
}

// Two digits make one byte, first digit high, in text order; the case of the digits is immaterial.
TEST_F(VarnixProcess, KeyDigitsBecomeBytesInOrder) {
    const std::string keys[] = {"8e73b0f7da0e6452c810f32b809079e5",
                                "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B",
                                "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};
    const bytes plain = random_bytes(32, 6);
    write_file(path("plain"), plain);
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        expect_run({path("plain").string(), path("enc").string(), "e", key}, 0, "");
        EXPECT_EQ(libcrypto_cbc_decrypt(from_hex(key), read_file(path("enc"))), plain);
    }
    // A key typed in upper case decrypts what the same key in lower case encrypted.
    std::string upper = keys[2];
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    expect_run({path("enc").string(), path("dec").string(), "d", upper}, 0, "");
    EXPECT_EQ(read_file(path("dec")), plain);
}

TEST_F(VarnixProcess, ExistingOutputIsReplaced) {
    write_file(path("in"), random_bytes(20, 7));
    write_file(path("out"), random_bytes(500, 8));
    expect_run({path("in").string(), path("out").string(), "e", key128}, 0, "");
    EXPECT_EQ(read_file(path("out")).size(), 36u);
}

// ---- The key from a file (@FILE) ----

// A key file of the owner's alone, as a key file should be: no warning.
void write_key_file(const fs::path& p, const std::string& text) {
    write_file(p, bytes(text.begin(), text.end()));
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// The key in a file, with the blanks and the line end an editor or `echo` leaves, gives the
// bytes the same digits give as the argument, in both directions and for every key length.
TEST_F(VarnixProcess, KeyFileGivesTheKeyOfItsDigits) {
    const char* const layouts[] = {"%", "%\n", "%\r\n", "  %\t \n", "\t% ", " % \r\n"};
    const bytes plain = random_bytes(50, 40);
    write_file(path("plain"), plain);
    const std::string key_file = "@" + path("key").string();
    for (const std::string& key : {key128, key192, key256}) {
        for (const char* layout : layouts) {
            std::string text = layout;
            text.replace(text.find('%'), 1, key);
            SCOPED_TRACE(std::to_string(key.size()) + " digits in \"" + text + "\"");
            write_key_file(path("key"), text);
            // Encrypted with the file, decrypted with the argument, and the other way round.
            expect_run({path("plain").string(), path("enc").string(), "e", key_file}, 0, "");
            // Its first two blocks are plain CBC under the key, as libcrypto reads it.
            const bytes sealed = read_file(path("enc"));
            EXPECT_EQ(
                libcrypto_cbc_decrypt(from_hex(key), bytes(sealed.begin(), sealed.begin() + 48)),
                bytes(plain.begin(), plain.begin() + 32));
            expect_run({path("enc").string(), path("dec").string(), "d", key}, 0, "");
            EXPECT_EQ(read_file(path("dec")), plain);
            expect_run({path("plain").string(), path("enc").string(), "e", key}, 0, "");
            expect_run({path("enc").string(), path("dec").string(), "d", key_file}, 0, "");
            EXPECT_EQ(read_file(path("dec")), plain);
        }
    }
}

// A key file that holds anything but one key is refused before any file is opened, with the
// code its text would have as the argument (a line end or blank inside is no hexadecimal
// digit: -2; no digits: -4, as the empty argument; too many: -3) and, where the file itself is
// the trouble, the line that says why.
TEST_F(VarnixProcess, KeyFileThatHoldsNoSingleKeyIsRefused) {
    struct key_file_case {
        const char* what;
        std::string text;  // null-free content of the key file; "MISSING": no file at all
        int result;
        const char* message;
        std::string reason;  // empty: no reason line
    };
    const std::string two_lines = "more than one line, where a key file holds the key alone";
    // clang-format off
    const key_file_case cases[] = {
        {"two lines",             key128 + "\n" + key128 + "\n", -2, not_hex, two_lines},
        {"two 64-digit lines",    key256 + "\n" + key256,        -2, not_hex, two_lines},
        {"an empty second line",  key128 + "\n\n",               -2, not_hex, two_lines},
        {"CR alone inside",       key128 + "\r" + key128,        -2, not_hex, two_lines},
        {"a blank line first",    "\n" + key128,                 -2, not_hex, two_lines},
        {"empty",                 "",                            -4, bad_length, "no key in it"},
        {"a line end alone",      "\r\n",                        -4, bad_length, "no key in it"},
        {"blanks alone",          " \t ",                        -4, bad_length, "no key in it"},
        {"a blank inside",        key128.substr(0, 16) + " " + key128.substr(16), -2, not_hex, ""},
        {"0x in front",           "0x" + key128 + "\n",          -2, not_hex, ""},
        {"65 digits",             key256 + "a\n",                -3, too_long, ""},
        {"31 digits",             key128.substr(1) + "\n",       -4, bad_length, ""},
        {"far too long",          std::string(600, 'a'),         -3, too_long,
                                  "far longer than any key"},
        {"missing",               "MISSING",                     -2, not_hex,
                                  system_reason(ENOENT, windows_file_not_found)},
    };
    // clang-format on
    write_file(path("in"), random_bytes(40, 41));
    const std::string key_file = path("key").string();
    for (const key_file_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path("key"));
        if (c.text != "MISSING") write_key_file(path("key"), c.text);
        const process_result r =
            run({path("in").string(), path("out").string(), "e", "@" + key_file});
        EXPECT_EQ(r.status, exit_status_of(c.result));
        EXPECT_EQ(r.out, as_console_text(c.message));
        if (c.reason.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(reason_line_matches(r.err, "varnix", key_file, c.reason)) << r.err;
        }
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

#ifndef _WIN32
// A key file that others may read still works, after one warning line, as ssh warns of such a
// key; the owner's alone gives none. (Windows leaves its files' access lists to the user.)
TEST_F(VarnixProcess, KeyFileOthersMayReadIsWarnedOfAndWorks) {
    const bytes plain = random_bytes(33, 42);
    write_file(path("plain"), plain);
    write_key_file(path("key"), key192 + "\n");
    const fs::perms readable[] = {fs::perms::group_read, fs::perms::others_read};
    for (const fs::perms extra : readable) {
        fs::permissions(path("key"), fs::perms::owner_read | fs::perms::owner_write | extra);
        const process_result r =
            run({path("plain").string(), path("enc").string(), "e", "@" + path("key").string()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "varnix: " + path("key").string() +
                             ": warning: other users may read this key file\n");
        expect_run({path("enc").string(), path("dec").string(), "d", key192}, 0, "");
        EXPECT_EQ(read_file(path("dec")), plain);
    }
}
#endif

// The forms that name where the key is are no secret, and stay in the argument vector.
TEST_F(VarnixProcess, KeyFileArgumentIsKept) {
    write_file(path("in"), random_bytes(20, 43));
    write_key_file(path("key"), key128);
    const std::string argument = "@" + path("key").string();
    std::vector<std::string> storage{"varnix", path("in").string(), path("out").string(), "e",
                                     argument};
    std::vector<char*> argv = writable_argv(storage);
    EXPECT_EQ(run_varnix(5, argv.data()), 0);
    EXPECT_EQ(storage[4], argument);
}

// ---- In process: the key leaves the argument vector ----

TEST_F(VarnixProcess, KeyArgumentIsOverwritten) {
    write_file(path("in"), random_bytes(20, 9));
    for (const std::string& key : {key256, std::string("xyz")}) {
        SCOPED_TRACE(key);
        std::vector<std::string> storage{"varnix", path("in").string(), path("out").string(), "e",
                                         key};
        std::vector<char*> argv = writable_argv(storage);
        const int rc = run_varnix(5, argv.data());
        EXPECT_EQ(rc, key == key256 ? 0 : -2);
        EXPECT_EQ(storage[4], std::string(key.size(), '\0'));
        EXPECT_EQ(storage[1], path("in").string());
    }
}

}  // namespace
