// SPDX-License-Identifier: MIT
// Ostrel as a process: its effect on files (checked against libcrypto's AES-256-ECB), every exit
// code with its message, the parser's exits through it, and the overwrite of the key text.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>  // GetACP: the key bytes depend on the system's code page
#endif
// Limits, other users, small file systems and terminals for the child exist only on POSIX.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/command.h"
#include "platform/mapped_file.h"
#include "tests/support/child_launcher.h"
#include "tests/support/command_call.h"
#include "tests/support/file_index.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/process_runner.h"
#include "tests/support/reason_line.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace fs = std::filesystem;

namespace {

const char* const message_open = "Couldn't open file with CreateFile()\n";
const char* const message_mapping = "Couldn't open file mapping with CreateFileMapping()\n";
const char* const message_view = "Couldn't map view of file with MapViewOfFile()\n";
const char* const message_too_short =
    "File too short to transform in place: fewer than 16 bytes, left unchanged\n";

constexpr bool under_sanitizers = under_address_sanitizer;

// Win32 codes of the reasons the tests expect on Windows.
constexpr int windows_file_not_found = 2;      // ERROR_FILE_NOT_FOUND
constexpr int windows_access_denied = 5;       // ERROR_ACCESS_DENIED
constexpr int windows_sharing_violation = 32;  // ERROR_SHARING_VIOLATION

// A failure's message followed by its reason line: exactly, or where the Windows code is not
// known here, any reason line that names the file (reason_line_matches).
void expect_failure_text(const std::string& err, const std::string& message,
                         const std::string& name, const std::string& reason) {
    ASSERT_GE(err.size(), message.size()) << err;
    EXPECT_EQ(err.substr(0, message.size()), message);
    EXPECT_TRUE(reason_line_matches(err.substr(message.size()), "ostrel", name, reason))
        << "standard error: " << err;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string golden(const std::string& name) {
    return read_text(fs::path(TEST_SOURCE_DIR) / "golden" / name);
}

file_index inode_of(const fs::path& p) {
    file_index index;
    EXPECT_TRUE(file_index_of(p.string(), index)) << p;
    return index;
}

// --- running the tool ---

struct outcome {
    int status = -1000;  // the exit status, or minus the signal that ended the process
    std::string out;
    std::string err;
};

using env_list = std::vector<std::pair<std::string, std::string>>;

// The child's environment: ours without the two variables the argument library reads, plus
// `extra`, so a developer's own settings cannot change a case.
std::vector<std::string> child_environment(const env_list& extra) {
    std::vector<std::string> env = environment_without({"USAGE_LEVEL", "PROMPT_USER"});
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

// What the child may not do (POSIX only: the Windows runs take neither).
struct child_limits {
    std::uint64_t address_space = 0;  // bytes of address space (RLIMIT_AS); 0: no limit
    bool unprivileged = false;        // when we run as root, the child runs as nobody
};

#ifndef _WIN32
int decode(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return -1000;
}

constexpr uid_t nobody = 65534;
#endif

class OstrelCli : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_test_folder("ostrel_cli");
        work_ = root_ / "work";
        fs::create_directories(work_);
        fs::create_directories(root_ / "io");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

#ifndef _WIN32
    // nobody may not be able to reach the build folder (a checkout under a private folder), so
    // a child that runs as nobody starts a copy of the tool kept in the test's own folder, which
    // nobody can reach, as it can the work folder.
    std::string unprivileged_copy() {
        const fs::path bin = root_ / "bin";
        const fs::path copy = bin / "ostrel";
        if (!fs::exists(copy)) {
            fs::create_directories(bin);
            fs::copy_file(OSTREL_EXE, copy);
            constexpr fs::perms open_to_all = fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec;
            for (const fs::path& p : {root_, bin, copy, work_}) fs::permissions(p, open_to_all);
        }
        return copy.string();
    }
#endif

    fs::path make_file(const std::string& name, const bytes& content) {
        const fs::path p = work_ / name;
        write_file(p, content);
        return p;
    }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs ostrel in the work folder with standard input from the null device. On Windows the
    // messages come back with their CR LF line ends turned into line feeds.
    outcome ostrel(const std::vector<std::string>& args, const env_list& env = {},
                   const child_limits& limits = {}) {
#ifdef _WIN32
        EXPECT_TRUE(limits.address_space == 0 && !limits.unprivileged)
            << "child limits are not available on Windows";
        process_launch launch;
        launch.program = OSTREL_EXE;
        launch.args = args;
        launch.work_dir = work_.string();
        launch.replace_environment = true;
        launch.environment = child_environment(env);
        launch.out_path = (root_ / "io" / "stdout").string();
        launch.err_path = (root_ / "io" / "stderr").string();
        const process_result r = run_process(launch);
        EXPECT_TRUE(r.started);
        outcome result;
        result.status = r.status;
        EXPECT_TRUE(from_console_text(r.out, result.out)) << "a bare line feed: " << r.out;
        EXPECT_TRUE(from_console_text(r.err, result.err)) << "a bare line feed: " << r.err;
        return result;
#else
        std::vector<std::string> argv_text =
            launched({limits.unprivileged ? unprivileged_copy() : OSTREL_EXE});
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const std::string program = argv_text[0];
        std::vector<std::string> env_text = child_environment(env);
        std::vector<char*> argv = writable_argv(argv_text);
        std::vector<char*> envp = writable_argv(env_text);
        const std::string out_path = (root_ / "io" / "stdout").string();
        const std::string err_path = (root_ / "io" / "stderr").string();
        const std::string cwd = work_.string();

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (limits.address_space != 0) {
                const struct rlimit limit {
                    static_cast<rlim_t>(limits.address_space),
                        static_cast<rlim_t>(limits.address_space)
                };
                if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
            }
            if (limits.unprivileged && ::geteuid() == 0) {
                if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(126);
        }
        outcome result;
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return result;
        }
        int wait_status = 0;
        EXPECT_EQ(::waitpid(pid, &wait_status, 0), pid);
        result.status = decode(wait_status);
        result.out = read_text(out_path);
        result.err = read_text(err_path);
        return result;
#endif
    }

    fs::path root_;
    fs::path work_;
};

// --- what the tool does to a file ---

TEST_F(OstrelCli, EncryptionIsEcbUnderTheKeyAndDecryptionRestores) {
    const bytes plain = random_bytes(64 * 16, 1);
    const fs::path p = make_file("data.bin", plain);
    const file_index inode = inode_of(p);
    const std::string key = "correct horse battery staple";

    const outcome enc = ostrel({"-e", "-k", key, "data.bin"});
    EXPECT_EQ(enc.status, 0);
    EXPECT_EQ(enc.out, "");
    EXPECT_EQ(enc.err, "");
    EXPECT_EQ(read_file(p), oracle_ecb_encrypt(padded_key(key), plain));
    EXPECT_EQ(inode_of(p), inode) << "the file must be changed in place, not replaced";
    EXPECT_EQ(listing(), std::vector<std::string>{"data.bin"});

    const outcome dec = ostrel({"-k", key, "data.bin"});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.err, "");
    EXPECT_EQ(read_file(p), plain);
    EXPECT_EQ(inode_of(p), inode);
}

TEST_F(OstrelCli, DecryptionFirstIsUndoneByEncryption) {
    const bytes plain = random_bytes(10 * 16, 2);
    const fs::path p = make_file("plain", plain);
    const std::string key = "another key";

    EXPECT_EQ(ostrel({"-k", key, "plain"}).status, 0);
    EXPECT_EQ(read_file(p), oracle_ecb_decrypt(padded_key(key), plain));
    EXPECT_EQ(ostrel({"--encrypt", "--key", key, "plain"}).status, 0);
    EXPECT_EQ(read_file(p), plain);
}

TEST_F(OstrelCli, EqualBlocksStayEqual) {
    bytes plain = random_bytes(32 * 16, 3);
    const bytes block = random_bytes(16, 4);
    const std::size_t at[] = {0, 3, 20, 31};
    for (std::size_t i : at) std::copy(block.begin(), block.end(), plain.begin() + 16 * i);
    const fs::path p = make_file("f", plain);

    ASSERT_EQ(ostrel({"-e", "-k", "k", "f"}).status, 0);
    const bytes enc = read_file(p);
    const bytes first(enc.begin(), enc.begin() + 16);
    EXPECT_NE(first, block);
    for (std::size_t i : at) {
        EXPECT_EQ(bytes(enc.begin() + 16 * i, enc.begin() + 16 * i + 16), first) << "block " << i;
    }
}

// Each row: the tokens before the file name, and the text whose first 32 bytes (zero-filled)
// must be the key.
struct key_case {
    const char* name;
    std::vector<std::string> args;
    std::string key_text;
};

TEST_F(OstrelCli, KeyTextBecomesItsFirst32BytesZeroFilled) {
    const std::string a32(32, 'A');
    const std::string exact = "0123456789abcdef0123456789ABCDEF";
    const std::string high = "\xc3\xa9t\xc3\xa9\xff\x80";
#ifdef _WIN32
    // The arguments are UTF-8 and the key bytes those of the ANSI code page: these are the code
    // page 1252 characters of the same bytes.
    const std::string high_typed = u8"Ã©tÃ©ÿ€";
#else
    const std::string high_typed = high;
#endif
    // clang-format off
    const std::vector<key_case> cases = {
        {"short key is zero-padded", {"-e", "-k", "abc"},                       "abc"},
        {"exactly 32 bytes",         {"-e", "-k", exact},                       exact},
        {"longer key, one tail",     {"-e", "-k", a32 + "first tail"},          a32},
        {"longer key, another tail", {"-e", "-k", a32 + "second, longer tail"}, a32},
        {"bytes above 127 as given", {"-e", "-k", high_typed},                  high},
        {"joined to the option",     {"-eksecret"},                             "secret"},
        {"keyword with =",           {"--encrypt", "--key=secret"},             "secret"},
        {"abbreviated keywords",     {"--enc", "--ke", "secret"},               "secret"},
    };
    // clang-format on
    const bytes plain = random_bytes(8 * 16, 5);
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = make_file("f", plain);
        std::vector<std::string> args = c.args;
        args.push_back("f");
        const outcome r = ostrel(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(p), oracle_ecb_encrypt(padded_key(c.key_text), plain));
    }
}

// Lengths 16..48: every tail of 1..15 bytes after one or two whole blocks, and no tail.
TEST_F(OstrelCli, EveryTailLengthIsStolenAndRoundTrips) {
    const std::string key = "tail key";
    for (std::size_t n = 16; n <= 48; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        const bytes plain = random_bytes(n, static_cast<unsigned>(n));
        const fs::path p = make_file("t", plain);
        ASSERT_EQ(ostrel({"-e", "-k", key, "t"}).status, 0);
        EXPECT_EQ(read_file(p), oracle_stealing_encrypt(padded_key(key), plain));
        ASSERT_EQ(ostrel({"-k", key, "t"}).status, 0);
        EXPECT_EQ(read_file(p), plain);
    }
}

// Names beyond any one code page open and round-trip; on Windows they reach the tool through its
// UTF-16 command line and the wide open, where the ANSI form would have turned them into '?'.
TEST_F(OstrelCli, NamesOfAnyScriptOpenAndRoundTrip) {
    const char* const names[] = {u8"ключ.bin", u8"密码密码.bin", u8"αβγ café 中.dat"};
    const bytes plain = random_bytes(7 * 16 + 5, 21);
    const std::string key = "names";
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path p = work_ / fs::u8path(name);
        write_file(p, plain);
        const outcome enc = ostrel({"-e", "-k", key, name});
        EXPECT_EQ(enc.status, 0) << enc.err;
        EXPECT_EQ(read_file(p), oracle_stealing_encrypt(padded_key(key), plain));
        const outcome dec = ostrel({"-k", key, name});
        EXPECT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(read_file(p), plain);
        const outcome missing = ostrel({"-k", key, std::string("no ") + name});
        EXPECT_EQ(missing.status, 1);
        expect_failure_text(missing.err, message_open, std::string("no ") + name,
                            system_reason(ENOENT, windows_file_not_found));
    }
}

// A name of more than 260 characters (MAX_PATH on Windows) opens like any other.
TEST_F(OstrelCli, LongNamesOpen) {
    fs::path relative;
    for (int i = 0; i < 3; ++i) relative /= std::string(90, static_cast<char>('a' + i));
    std::error_code made;
    fs::create_directories(work_ / relative, made);
    const bytes plain = random_bytes(4 * 16, 22);
    write_file(work_ / relative / "f", plain);
    if (made || read_file(work_ / relative / "f") != plain) {
        GTEST_SKIP() << "this system cannot make a folder this deep for the test";
    }
    const std::string name = (relative / "f").u8string();
    ASSERT_GT(name.size(), 260u);
    EXPECT_EQ(ostrel({"-e", "-k", "long", name}).status, 0);
    EXPECT_EQ(read_file(work_ / relative / "f"), oracle_ecb_encrypt(padded_key("long"), plain));
    EXPECT_EQ(ostrel({"-k", "long", name}).status, 0);
    EXPECT_EQ(read_file(work_ / relative / "f"), plain);
    // One by one: on Windows the runtime's remove_all cannot walk names this long.
    fs::remove(work_ / relative / "f", made);
    for (fs::path p = work_ / relative; p != work_; p = p.parent_path()) fs::remove(p, made);
}

// The key bytes are the text's bytes as this system gives them: on Linux the UTF-8 bytes, on
// Windows those of the ANSI code page (café is caf\xe9 under code page 1252, as it always was
// there), and a key the code page cannot hold is refused before the file is touched, never
// turned into question marks.
TEST_F(OstrelCli, KeyBytesAreThoseOfTheSystemsText) {
    struct system_key_case {
        const char* name;
        const char* key;
        const char* bytes;  // null: refused
    };
#ifdef _WIN32
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the cases are written for code page 1252; this system uses " << GetACP();
    }
    const system_key_case cases[] = {
        {"Latin", u8"café", "caf\xe9"},
        {"ASCII", "plain key", "plain key"},
        {"Chinese", u8"密码密码", nullptr},
        {"Cyrillic", u8"ключ", nullptr},
        {"Latin, then Chinese after byte 32", u8"0123456789abcdef0123456789abcdef密", nullptr},
    };
#else
    const system_key_case cases[] = {
        {"Latin", u8"café", "caf\xc3\xa9"},
        {"ASCII", "plain key", "plain key"},
        {"Chinese", u8"密码密码", "\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81"},
    };
#endif
    const bytes plain = random_bytes(6 * 16, 23);
    for (const system_key_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = make_file("f", plain);
        const outcome r = ostrel({"-e", "-k", c.key, "f"});
        if (c.bytes == nullptr) {
            EXPECT_EQ(r.status, 8);
            EXPECT_EQ(
                r.err,
                "The key has characters the system code page cannot hold, file left unchanged\n");
            EXPECT_EQ(read_file(p), plain);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(p), oracle_ecb_encrypt(padded_key(c.bytes), plain));
        }
    }
}

// A length past 32 bits must neither be cut nor wrap: blocks on both sides of 4 GiB and the last
// ones, with a stolen tail, are checked against the oracle. A 32-bit process gets there through
// its windows too (one view of the whole file would refuse files of 768 MiB and more there).
TEST_F(OstrelCli, FileBeyondFourGiBIsTransformedWhole) {
    if (under_sanitizers) {
        // The view is outside what the sanitizers watch, and they make the 4 GiB pass take
        // minutes; the release suite runs this case.
        GTEST_SKIP() << "runs in the release build";
    }
    constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
    constexpr std::uint64_t length = four_gib + 4096 + 9;
    std::error_code ec;
    const fs::space_info space = fs::space(work_, ec);
    if (ec || space.available < length + (std::uint64_t{1} << 30)) {
        GTEST_SKIP() << "not enough free space for a file of " << length << " bytes";
    }
    const fs::path p = work_ / "big";
    {
        std::ofstream create(p, std::ios::binary);
        ASSERT_TRUE(create.good());
    }
    fs::resize_file(p, length, ec);
    if (ec) GTEST_SKIP() << "the file system refuses a sparse file of that length";
    struct region {
        std::uint64_t offset;
        std::size_t size;
    };
    // Block-aligned; the last one ends at the end of the file, so it holds the stolen tail.
    const region regions[] = {{0, 64},
                              {four_gib - 64, 128},
                              {length - 73, 73},
                              {four_gib / 2, 16},
                              {four_gib + 1024, 16}};
    std::vector<bytes> plain;
    {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t i = 0; i < std::size(regions); ++i) {
            // The last two stay holes: zeros that the file system never stored.
            plain.push_back(i < 3 ? random_bytes(regions[i].size, 40 + static_cast<unsigned>(i))
                                  : bytes(regions[i].size, 0));
            f.seekp(static_cast<std::streamoff>(regions[i].offset));
            f.write(reinterpret_cast<const char*>(plain[i].data()),
                    static_cast<std::streamsize>(plain[i].size()));
        }
        ASSERT_TRUE(f.good());
    }

    const std::string key = "big file key";
    const outcome r = ostrel({"-e", "-k", key, "big"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(p), length);

    std::ifstream in(p, std::ios::binary);
    for (std::size_t i = 0; i < std::size(regions); ++i) {
        SCOPED_TRACE("region at " + std::to_string(regions[i].offset));
        bytes got(regions[i].size);
        in.seekg(static_cast<std::streamoff>(regions[i].offset));
        in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
        ASSERT_TRUE(in.good());
        EXPECT_EQ(got, oracle_stealing_encrypt(padded_key(key), plain[i]));
    }
    in.close();
    fs::remove(p, ec);
}

// --- exit codes and their messages ---

TEST_F(OstrelCli, RefusedOpenIsCodeOneAndCreatesNothing) {
    const bytes content = random_bytes(32, 6);
    make_file("other", content);
    fs::create_directory(work_ / "folder");
    const fs::path read_only = make_file("read-only", content);
    fs::permissions(read_only, fs::perms::owner_read);

    struct open_case {
        const char* name;
        bool unprivileged;  // root may write a read-only file, so it runs as nobody there
        std::string reason;
    };
    const open_case cases[] = {
        {"missing", false, system_reason(ENOENT, windows_file_not_found)},
        {"folder", false, system_reason(EISDIR, platform::REASON_IS_DIRECTORY)},
        {"read-only", true, system_reason(EACCES, windows_access_denied)},
    };
#ifdef _WIN32
    // There is no other user to run as: the read-only attribute has to bind this one.
    const bool read_only_binds = !std::ofstream(read_only, std::ios::binary | std::ios::app);
#endif
    const std::vector<std::string> before = listing();
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        child_limits limits;
#ifdef _WIN32
        if (c.unprivileged && !read_only_binds) continue;
#else
        limits.unprivileged = c.unprivileged;
#endif
        const outcome r = ostrel({"-e", "-k", "k", c.name}, {}, limits);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expect_failure_text(r.err, message_open, c.name, c.reason);
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(read_file(read_only), content);
    EXPECT_EQ(read_file(work_ / "other"), content);
#ifdef _WIN32
    if (!read_only_binds) {
        GTEST_SKIP() << "the read-only row was not run: the attribute does not bind this user";
    }
#endif
}

TEST_F(OstrelCli, EmptyFileIsCodeTwoAndStaysEmpty) {
    const fs::path p = make_file("empty", {});
    const outcome r = ostrel({"-e", "-k", "k", "empty"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    expect_failure_text(r.err, message_mapping, "empty", "the file is empty");
    EXPECT_EQ(fs::file_size(p), 0u);
}

// A file of 1 to 15 bytes has no reversible in-place form and must never be reported as done.
TEST_F(OstrelCli, FileShorterThanABlockIsCodeFiveAndUntouched) {
    for (std::size_t n : {1, 10, 15}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const bytes content = random_bytes(n, 7);
        const fs::path p = make_file("short", content);
        for (const char* direction : {"-e", "-e-"}) {
            const outcome r = ostrel({direction, "-k", "k", "short"});
            EXPECT_EQ(r.status, 5);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, message_too_short);
            EXPECT_EQ(read_file(p), content);
        }
    }
}

// The view fails when there is too little address space for even one window (256 MiB). Views
// failing part way are in ostrel_safety_test, through an interposed mmap.
#ifndef _WIN32
TEST_F(OstrelCli, ViewThatDoesNotFitIsCodeThree) {
    if (under_sanitizers) {
        GTEST_SKIP() << "a sanitized executable cannot start with a small address-space limit";
    }
    if (children_run_under_emulator()) {
        GTEST_SKIP() << "under user-mode emulation no address-space limit reaches the tool: the "
                        "emulator keeps the guest's limit to itself, and a host limit would bind "
                        "the emulator's own memory";
    }
    const fs::path p = work_ / "large";
    { std::ofstream create(p, std::ios::binary); }
    const std::uint64_t lengths[] = {std::uint64_t{1} << 30};
    child_limits limits;
    limits.address_space = std::uint64_t{256} << 20;
    for (const std::uint64_t length : lengths) {
        SCOPED_TRACE(length);
        std::error_code ec;
        fs::resize_file(p, length, ec);
        ASSERT_FALSE(ec) << ec.message();
        const outcome r = ostrel({"-e", "-k", "k", "large"}, {}, limits);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message_view + reason_line("ostrel", "large", std::strerror(ENOMEM)));
        EXPECT_EQ(fs::file_size(p), length);
        std::ifstream in(p, std::ios::binary);
        std::array<char, 4096> head{};
        in.read(head.data(), head.size());
        EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](char c) { return c == 0; }));
    }
}
#endif

// A sparse file on a disk too small to fill its holes would die with SIGBUS half way through the
// transform: the blocks are reserved before anything is touched, and code 2 refuses the file.
#ifndef _WIN32
TEST_F(OstrelCli, FullDiskIsRefusedBeforeAnyBlockIsTouched) {
    const fs::path disk = work_ / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    const fs::path p = disk / "sparse";
    write_file(p, random_bytes(4096, 3));
    fs::resize_file(p, 8u << 20);
    const bytes before = read_file(p);
    const outcome r = ostrel({"-e", "-k", "k", "disk/sparse"});
    EXPECT_EQ(r.status, 2);
    expect_failure_text(r.err, message_mapping, "disk/sparse", system_reason(ENOSPC));
    EXPECT_TRUE(read_file(p) == before) << "the file changed";
    EXPECT_EQ(::umount(disk.c_str()), 0);
}
#endif

TEST_F(OstrelCli, SecondProcessIsRefusedWhileTheFileIsHeld) {
    const bytes content = random_bytes(4 * 16, 8);
    const fs::path p = make_file("held", content);
    platform::mapped_file holder;
    ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), holder));

    const outcome refused = ostrel({"-e", "-k", "k", "held"});
    EXPECT_EQ(refused.status, 1);
#ifdef _WIN32
    expect_failure_text(refused.err, message_open, "held",
                        system_reason(0, windows_sharing_violation));
#else
    expect_failure_text(refused.err, message_open, "held", "the file is in use by another program");
#endif
#ifdef _WIN32
    // Share mode 0 shuts out every other open, a reader's too.
    EXPECT_FALSE(std::ifstream(p, std::ios::binary).is_open());
#endif

    ASSERT_TRUE(platform::close_file(holder));
    EXPECT_EQ(read_file(p), content);
    const outcome taken = ostrel({"-e", "-k", "k", "held"});
    EXPECT_EQ(taken.status, 0);
    EXPECT_EQ(read_file(p), oracle_ecb_encrypt(padded_key("k"), content));
}

// --- the parser's exits through Ostrel ---

struct parse_case {
    const char* name;
    std::vector<std::string> args;
    env_list env;
    int status;
    std::string out;
    std::string err;
};

void expect_outcome(const outcome& r, const parse_case& c) {
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The file "f" exists in every row, and no row may touch it.
TEST_F(OstrelCli, ParserEndsTheProcessWithUsage) {
    const std::string chars = golden("ostrel_usage_chars.txt");
    const std::string words = golden("ostrel_usage_words.txt");
    const std::string both = golden("ostrel_usage_both.txt");
    const std::string synopsis = golden("ostrel_usage_synopsis.txt");
    const std::string missing_key = "ostrel: -k String required.\n";
    const std::string missing_key_word = "ostrel: --key String required.\n";
    const std::string missing_file = "ostrel: input-file required.\n";
    const std::string unknown_v = "ostrel: unknown option \"-v\".\n";
    const std::string unknown_version = "ostrel: unknown option \"--version\".\n";
    const std::string no_value_k = "ostrel: value required for -k option.\n";
    const std::string no_value_key = "ostrel: value required for --key option.\n";
    const std::vector<std::string> v_and_rest = {"-v", "-k", "s", "f"};

    // clang-format off
    const std::vector<parse_case> cases = {
        // Help, always at full length on standard output.
        {"-?",                  {"-?"},           {}, 1, chars, ""},
        {"-H",                  {"-H"},           {}, 1, chars, ""},
        {"-h abbreviates Help", {"-h"},           {}, 1, chars, ""},
        {"--help",              {"--help"},       {}, 1, words, ""},
        {"--HELP",              {"--HELP"},       {}, 1, words, ""},
        {"-e --help",           {"-e", "--help"}, {}, 1, both,  ""},
        {"help ignores USAGE_LEVEL", {"-?"}, {{"USAGE_LEVEL", "0"}}, 1, chars, ""},
        // Required arguments.
        {"no key",               {"f"},              {}, 2, "", missing_key + chars},
        {"no key, keyword seen", {"--encrypt", "f"}, {}, 2, "", missing_key_word + words},
        {"no file",              {"-k", "s"},        {}, 2, "", missing_file + chars},
        {"nothing",              {},                 {}, 2, "", missing_key + missing_file + chars},
        {"no prompt without a terminal", {"f"}, {{"PROMPT_USER", "1"}}, 2, "", missing_key + chars},
        // The version note is no option.
        {"-v",        v_and_rest,                       {}, 2, "", unknown_v + chars},
        {"--version", {"--version", "-k", "s", "f"},    {}, 2, "", unknown_version + both},
        {"USAGE_LEVEL=1",     v_and_rest, {{"USAGE_LEVEL", "1"}}, 2, "", unknown_v + synopsis},
        {"USAGE_LEVEL=0",     v_and_rest, {{"USAGE_LEVEL", "0"}}, 2, "", unknown_v},
        {"USAGE_LEVEL empty", v_and_rest, {{"USAGE_LEVEL", ""}},  2, "", unknown_v},
        {"USAGE_LEVEL=2",     v_and_rest, {{"USAGE_LEVEL", "2"}}, 2, "", unknown_v + chars},
        // The key option last, without its value.
        {"-k last",    {"-e", "-k"}, {}, 2, "", no_value_k + missing_file + chars},
        {"--key last", {"--key"},    {}, 2, "", no_value_key + missing_file + words},
    };
    // clang-format on
    const bytes content = random_bytes(4 * 16, 9);
    const fs::path f = make_file("f", content);
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome r = ostrel(c.args, c.env);
        expect_outcome(r, c);
        EXPECT_EQ(read_file(f), content);
        EXPECT_EQ(listing(), std::vector<std::string>{"f"});
    }
}

#ifdef _WIN32
const std::string each_file_loop = "for %f in (*.txt) do ...";
#else
const std::string each_file_loop = "for f in *.txt; do ...; done";
#endif

// Command lines that used to end with status 0 and a file other than the one meant, or a key
// other than the one typed: a second name (the last one won), an option after the name (taken as
// a name), a mistyped keyword retried as -k with the rest as the key, -key read as -k "ey". Each
// now ends in the parser with status 2, one line that says what went wrong (and what was likely
// meant), and the usage; no file is touched, not even one named like a token. No message shows
// the key text.
TEST_F(OstrelCli, MistypedCommandLinesEndWithStatusTwoAndTouchNothing) {
    const std::string chars = golden("ostrel_usage_chars.txt");
    const std::string words = golden("ostrel_usage_words.txt");
    const std::string both = golden("ostrel_usage_both.txt");
    const std::string one_file =
        "ostrel: only one input-file argument is taken; for several, run ostrel once for each: " +
        each_file_loop + "\n";
    const std::string options_first = "ostrel: options go before the input-file argument.\n";
    const auto unknown = [](const std::string& word, const char* meant) {
        return "ostrel: unknown option \"" + word + "\"; did you mean " + meant + "?\n";
    };
    const std::string refused =
        "ostrel: \"-k\" joined to more of its keyword is refused: did you mean --key? To give -k a "
        "value, write it in the next argument.\n";
    const std::string key = "Sesame42";  // also the name of a file
    // clang-format off
    const std::vector<parse_case> cases = {
        {"two names",            {"-e", "-k", key, "a.txt", "b.txt"},          {}, 2, "", one_file + chars},
        {"three names",          {"-e", "-k", key, "a.txt", "b.txt", "c.txt"}, {}, 2, "", one_file + chars},
        {"option after the name", {"-k", key, "a.txt", "-e"},                  {}, 2, "", options_first + chars},
        {"option after two names", {"-k", key, "a.txt", "b.txt", "-e"},        {}, 2, "", options_first + chars},
        // The key was given, only late: nothing says it is missing.
        {"key after the name",   {"-e", "a.txt", "-k", key},                   {}, 2, "", options_first + chars},
        {"--keys apart",         {"-e", "--keys", key, "a.txt"},               {}, 2, "",
         unknown("--key...", "--key") + both},
        {"--keys joined",        {"-e", "--keys=" + key, "a.txt"},             {}, 2, "",
         unknown("--key...", "--key") + both},
        {"--ekey apart",         {"--ekey", key, "a.txt"},                     {}, 2, "",
         unknown("--ek...", "--key") + words},
        {"--ekey joined",        {"--ekey=" + key, "a.txt"},                   {}, 2, "",
         unknown("--ek...", "--key") + words},
        {"--kez apart",          {"--kez", key, "a.txt"},                      {}, 2, "",
         unknown("--ke...", "--key") + words},
        {"--kez joined",         {"--kez:" + key, "a.txt"},                    {}, 2, "",
         unknown("--ke...", "--key") + words},
        {"--yek joined",         {"--yek=" + key, "a.txt"},                    {}, 2, "",
         unknown("--yek", "--key") + words},
        {"-key",                 {"-e", "-key", "a.txt"},                      {}, 2, "", refused + chars},
        {"-key joined",          {"-e", "-key=" + key, "a.txt"},               {}, 2, "", refused + chars},
        // One line for a keyword that fits nothing, and the keyword it is nearest to.
        {"--encrpyt",            {"--encrpyt", "-k", key, "a.txt"},            {}, 2, "",
         unknown("--encrpyt", "--encrypt") + both},
        {"--kye=x",              {"--kye=" + key, "a.txt"},                    {}, 2, "",
         unknown("--k...", "--key") + words},
        {"--hepl",               {"--hepl", "a.txt"},                          {}, 2, "",
         unknown("--hepl", "--Help") + words},
        {"-K",                   {"-K", key, "a.txt"},                         {}, 2, "",
         "ostrel: unknown option \"-K\"; did you mean -k?\n" + chars},
    };
    // clang-format on
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "-e", key};
    std::vector<bytes> contents;
    for (std::size_t i = 0; i < names.size(); ++i) {
        contents.push_back(random_bytes(4 * 16, 30 + static_cast<unsigned>(i)));
        make_file(names[i], contents.back());
    }
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome r = ostrel(c.args, c.env);
        expect_outcome(r, c);
        EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(read_file(work_ / names[i]), contents[i]) << names[i];
        }
        EXPECT_EQ(listing().size(), names.size());
    }
}

// A key nobody meant: an option or "--" where the key should be (the key forgotten), and the
// empty key when encrypting, end with status 2 and leave the file as it was. A joined value takes
// anything, and decrypting with the empty key works, for the files made with it before.
TEST_F(OstrelCli, KeysNobodyMeantAreRefused) {
    const std::string chars = golden("ostrel_usage_chars.txt");
    const std::string words = golden("ostrel_usage_words.txt");
    const std::string both = golden("ostrel_usage_both.txt");
    const auto refused = [](const std::string& token) {
        return "ostrel: \"" + token +
               "\" after -k looks like an option, not a key; to use it as the key, write --key=" +
               token + "\n";
    };
    const std::string empty =
        "ostrel: an empty key protects nothing; give -k a key to encrypt with.\n";
    // clang-format off
    const std::vector<parse_case> cases = {
        {"-k -e f",          {"-k", "-e", "f"},             {}, 2, "", refused("-e") + chars},
        {"-e -k -e f",       {"-e", "-k", "-e", "f"},       {}, 2, "", refused("-e") + chars},
        {"-e -k -- f",       {"-e", "-k", "--", "f"},       {}, 2, "", refused("--") + chars},
        {"-k --encrypt f",   {"-k", "--encrypt", "f"},      {}, 2, "", refused("--encrypt") + chars},
        {"-k -H f",          {"-k", "-H", "f"},             {}, 2, "", refused("-H") + chars},
        {"-k --help f",      {"-k", "--help", "f"},         {}, 2, "", refused("--help") + chars},
        {"-e -k \"\" f",     {"-e", "-k", "", "f"},         {}, 2, "", empty + chars},
        {"-e --key= f",      {"-e", "--key=", "f"},         {}, 2, "", empty + both},
        {"--encrypt --key:", {"--encrypt", "--key:", "f"},  {}, 2, "", empty + words},
    };
    // clang-format on
    const bytes plain = random_bytes(4 * 16, 40);
    const fs::path f = make_file("f", plain);
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_outcome(ostrel(c.args, c.env), c);
        EXPECT_EQ(read_file(f), plain);
        EXPECT_EQ(listing(), std::vector<std::string>{"f"});
    }

    struct taken_case {
        const char* name;
        std::vector<std::string> args;
        std::string key;
        bool encrypt;
    };
    const std::vector<taken_case> taken = {
        {"--key=-e", {"-e", "--key=-e"}, "-e", true},
        {"-k-e joined", {"-e", "-k-e"}, "-e", true},
        {"--key=--", {"-e", "--key=--"}, "--", true},
        {"empty key decrypts", {"-k", ""}, "", false},
        {"empty joined key decrypts", {"--key="}, "", false},
    };
    for (const taken_case& c : taken) {
        SCOPED_TRACE(c.name);
        write_file(f, plain);
        std::vector<std::string> args = c.args;
        args.push_back("f");
        const outcome r = ostrel(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(f), c.encrypt ? oracle_ecb_encrypt(padded_key(c.key), plain)
                                          : oracle_ecb_decrypt(padded_key(c.key), plain));
    }
}

// No message shows the key, whatever the typo: the key text hunter2 in every trap row, as a file
// name too. Nothing the run writes holds it, or a piece of it, or names one of its letters as an
// option, and no file is touched.
TEST_F(OstrelCli, NoMessageShowsTheKeyWhateverTheTypo) {
    const std::string key = "hunter2";
    // clang-format off
    const std::vector<std::vector<std::string>> rows = {
        {"-e", "--keyhunter2", "f"}, {"-e", "--key+hunter2", "f"}, {"-e", "--key-hunter2", "f"},
        {"-e", "-Khunter2", "f"}, {"-e", "--KEYhunter2", "f"}, {"--kehunter2", "f"},
        {"--ekhunter2", "f"}, {"-xhunter2", "f"}, {"-e", "-K", "hunter2", "f"},
        {"-e", "--keys", "hunter2", "f"}, {"-e", "--keys=hunter2", "f"}, {"--ekey", "hunter2", "f"},
        {"--ekey=hunter2", "f"}, {"--kez", "hunter2", "f"}, {"--kez:hunter2", "f"},
        {"--yek=hunter2", "f"}, {"-e", "-key", "f"}, {"-e", "-key=hunter2", "f"},
        {"-e", "f", "-k", "hunter2"}, {"-e", "-k", "hunter2", "f", "g"},
        {"-k", "hunter2", "-x", "f"}, {"--key=hunter2", "--nothing", "f"},
    };
    // clang-format on
    const bytes plain = random_bytes(4 * 16, 41);
    const fs::path f = make_file("f", plain);
    const fs::path named = make_file(key, plain);
    for (const std::vector<std::string>& args : rows) {
        std::string trace;
        for (const std::string& a : args) trace += a + " ";
        SCOPED_TRACE(trace);
        const outcome r = ostrel(args, {{"USAGE_LEVEL", "0"}});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
        for (const char* piece : {"hun", "unt", "nte", "er2"}) {
            EXPECT_EQ(r.err.find(piece), std::string::npos) << r.err;
        }
        for (const char letter : key) {
            for (const char shown : {letter, static_cast<char>(std::toupper(letter))}) {
                EXPECT_EQ(r.err.find(std::string("\"-") + shown + "\""), std::string::npos)
                    << r.err;
            }
        }
        EXPECT_EQ(read_file(f), plain);
        EXPECT_EQ(read_file(named), plain);
    }
}

// One file, named after the options in any of their spellings, or after "--" even when it looks
// like an option, is transformed as before.
TEST_F(OstrelCli, OneFileAfterTheOptionsStillWorks) {
    struct one_file_case {
        const char* name;
        std::vector<std::string> args;
        const char* file;
    };
    const std::vector<one_file_case> cases = {
        {"separate", {"-e", "-k", "pw", "a.txt"}, "a.txt"},
        {"cluster", {"-ekpw", "a.txt"}, "a.txt"},
        {"keywords", {"--encrypt", "--key=pw", "a.txt"}, "a.txt"},
        {"abbreviations", {"--enc", "--ke:pw", "a.txt"}, "a.txt"},
        {"keyword apart", {"--key", "pw", "-e", "a.txt"}, "a.txt"},
        {"-- before a name", {"-e", "-k", "pw", "--", "a.txt"}, "a.txt"},
        {"-- before a dash name", {"-e", "-k", "pw", "--", "-file"}, "-file"},
    };
    const bytes plain = random_bytes(5 * 16, 36);
    for (const one_file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = make_file(c.file, plain);
        const outcome r = ostrel(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(p), oracle_ecb_encrypt(padded_key("pw"), plain));
        fs::remove(p);
    }
}

// --- the key text, typed at a prompt and given in argv ---

// A pseudo-terminal for the child exists only on POSIX; a console cannot be typed into from a
// test on Windows.
#ifndef _WIN32
// A token quoted in a message cannot drive the terminal: on a terminal its control characters
// and bytes that are not UTF-8 are shown escaped; to a file the message holds the bytes as typed.
TEST_F(OstrelCli, QuotedTokensCannotDriveTheTerminal) {
    const std::string token = "--x\x1b[31mRED\xff";
    make_file("f", random_bytes(32, 3));
    int master = -1;
    std::vector<std::string> argv_text = launched({OSTREL_EXE, token, "f"});
    std::vector<std::string> env_text = child_environment({{"USAGE_LEVEL", "0"}});
    std::vector<char*> argv = writable_argv(argv_text);
    std::vector<char*> envp = writable_argv(env_text);
    const std::string cwd = work_.string();
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(126);
    }
    ASSERT_GT(pid, 0);
    std::string shown;
    char buf[256];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    ::close(master);
    EXPECT_NE(shown.find("ostrel: unknown option \"--x\\033[31mRED\\377\"."), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "an escape character reached the terminal";

    const outcome r = ostrel({token, "f"}, {{"USAGE_LEVEL", "0"}});
    EXPECT_NE(r.err.find("ostrel: unknown option \"" + token + "\"."), std::string::npos) << r.err;
}

// With PROMPT_USER on a terminal, the key is asked for, must not be echoed, and the terminal is
// left as it was. (Decrypting, so it is asked once; the confirmation has a test of its own.)
TEST_F(OstrelCli, PromptedKeyIsNotEchoed) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_name = ::ptsname(master);
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before {};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);

    const bytes plain = random_bytes(4 * 16, 12);
    const fs::path p = make_file("f", plain);
    std::vector<std::string> argv_text = launched({OSTREL_EXE, "f"});
    std::vector<std::string> env_text = child_environment({{"PROMPT_USER", "1"}});
    std::vector<char*> argv = writable_argv(argv_text);
    std::vector<char*> envp = writable_argv(env_text);
    const std::string cwd = work_.string();
    const std::string out_path = (root_ / "io" / "stdout").string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // the pty becomes the controlling terminal, so the child may set it
        const int tty = ::open(slave_name.c_str(), O_RDWR);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (tty < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(tty, 0);
        ::dup2(out, 1);
        ::dup2(tty, 2);
        ::close(master);
        ::close(slave);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(126);
    }
    ASSERT_GT(pid, 0);

    std::string shown;
    const auto drain = [&](int timeout_ms) {
        struct pollfd pfd {
            master, POLLIN, 0
        };
        while (::poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & POLLIN) != 0) {
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, static_cast<std::size_t>(n));
        }
    };
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (shown.find("Enter String: ") == std::string::npos && clock::now() < deadline) {
        drain(50);
    }
    EXPECT_NE(shown.find("ostrel: -k String required."), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rEnter String: "), std::string::npos) << shown;

    // The reply must only be typed once echo is off, or the terminal would show it anyway.
    struct termios during {};
    bool echo_off = false;
    while (!echo_off && clock::now() < deadline) {
        echo_off = ::tcgetattr(slave, &during) == 0 && (during.c_lflag & ECHO) == 0;
        if (!echo_off) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(echo_off) << "echo stays on while the key is read";
    const std::string secret = "pty secret";
    const std::string typed = secret + "\n";
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    int wait_status = 0;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) drain(50);
    drain(0);
    EXPECT_EQ(decode(wait_status), 0) << shown;
    EXPECT_EQ(shown.find(secret), std::string::npos) << "the key was shown: " << shown;
    EXPECT_EQ(read_file(p), oracle_ecb_decrypt(padded_key(secret), plain));

    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal was not restored";
    ::close(slave);
    ::close(master);
}

// What a run on a pseudo-terminal showed and how it ended.
struct terminal_run {
    int status = -1000;
    std::string shown;
};

// Ostrel in the work folder with standard input and standard error on a fresh pseudo-terminal
// and PROMPT_USER set; each reply is typed once its prompt has shown and echo is off.
terminal_run run_on_terminal(const fs::path& work, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& replies) {
    terminal_run run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const std::string slave_name = ::ptsname(master);
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    std::vector<std::string> argv_text = launched({OSTREL_EXE});
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const std::string program = argv_text[0];
    std::vector<std::string> env_text = child_environment({{"PROMPT_USER", "1"}});
    std::vector<char*> argv = writable_argv(argv_text);
    std::vector<char*> envp = writable_argv(env_text);
    const std::string cwd = work.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int tty = ::open(slave_name.c_str(), O_RDWR);
        const int out = ::open("/dev/null", O_WRONLY);
        if (tty < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(tty, 0);
        ::dup2(out, 1);
        ::dup2(tty, 2);
        ::close(master);
        ::close(slave);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(126);
    }
    const auto drain = [&](int timeout_ms) {
        struct pollfd pfd {
            master, POLLIN, 0
        };
        while (::poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & POLLIN) != 0) {
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            run.shown.append(buf, static_cast<std::size_t>(n));
        }
    };
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    std::size_t seen_up_to = 0;
    for (const auto& [prompt, reply] : replies) {
        std::size_t at = std::string::npos;
        while ((at = run.shown.find(prompt, seen_up_to)) == std::string::npos &&
               clock::now() < deadline) {
            drain(20);
        }
        if (at == std::string::npos) break;
        seen_up_to = at + prompt.size();
        struct termios now {};
        while (::tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) != 0 &&
               clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string typed = reply + "\n";
        if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
            break;
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
        if (clock::now() > deadline) ::kill(pid, SIGKILL);
        drain(20);
    }
    drain(0);
    run.status = decode(wait_status);
    ::close(slave);
    ::close(master);
    return run;
}

// A prompted key is asked for twice when encrypting, so one typo on the hidden line cannot
// encrypt the file under a key nobody knows; two different replies fail like an empty one and
// leave the file as it was. Decryption asks once.
TEST_F(OstrelCli, PromptedKeyIsConfirmedWhenEncrypting) {
    const std::string ask = "\rEnter String: ";
    const std::string again = "\rEnter String again: ";
    struct confirm_case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> replies;
        int status;
        bool encrypted;
    };
    const std::vector<confirm_case> cases = {
        {"same twice", {"-e", "f"}, {{ask, "pty key"}, {again, "pty key"}}, 0, true},
        {"replies differ", {"-e", "f"}, {{ask, "pty key"}, {again, "pty kez"}}, 2, false},
        {"decrypting", {"f"}, {{ask, "pty key"}}, 0, false},
    };
    const bytes plain = random_bytes(4 * 16, 14);
    for (const confirm_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = make_file("f", plain);
        const terminal_run run = run_on_terminal(work_, c.args, c.replies);
        EXPECT_EQ(run.status, c.status) << run.shown;
        EXPECT_EQ(run.shown.find("pty ke"), std::string::npos) << "a reply was shown";
        const bool confirmed = run.shown.find(again) != std::string::npos;
        EXPECT_EQ(confirmed, c.replies.size() == 2) << run.shown;
        if (c.status == 0) {
            const bytes expected = c.encrypted ? oracle_ecb_encrypt(padded_key("pty key"), plain)
                                               : oracle_ecb_decrypt(padded_key("pty key"), plain);
            EXPECT_EQ(read_file(p), expected);
        } else {
            EXPECT_EQ(read_file(p), plain) << "the file was touched";
            EXPECT_NE(run.shown.find("ostrel: error - the two String replies differ!"),
                      std::string::npos)
                << run.shown;
            EXPECT_NE(run.shown.find("Usage: ostrel"), std::string::npos) << run.shown;
        }
    }
}
#endif

// In process: run_ostrel on a writable argv, as a process gets it. Afterwards the bytes where
// the key text was are zero, whatever form carried it, and the rest of argv is as it was.
struct argv_case {
    const char* name;
    std::vector<std::string> before_key;  // tokens in front of the key token
    std::string key_prefix;               // the part of the key token before the key text
    const char* file;                     // name of the file argument, in the work folder
    int status;
};

TEST_F(OstrelCli, KeyTextInArgvIsOverwritten) {
    const std::string key = "argv secret text";
    const std::vector<argv_case> cases = {
        {"separate token", {"-e", "-k"}, "", "f", 0},
        {"joined to -k", {"-e"}, "-k", "f", 0},
        {"after --key=", {"--encrypt"}, "--key=", "f", 0},
        {"after --key", {"--encrypt", "--key"}, "", "f", 0},
        {"file cannot be opened", {"-e", "-k"}, "", "missing", 1},
    };
    const bytes plain = random_bytes(6 * 16, 13);
    for (const argv_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = make_file("f", plain);
        std::vector<std::string> storage{"ostrel"};
        storage.insert(storage.end(), c.before_key.begin(), c.before_key.end());
        const std::size_t key_at = storage.size();
        storage.push_back(c.key_prefix + key);
        storage.push_back((work_ / c.file).string());
        const std::vector<std::string> original = storage;
        std::string err;
        const int status = call_capturing(standard_stream::err, run_ostrel, storage, err);

        EXPECT_EQ(status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(err, "");
        } else {
            expect_failure_text(err, message_open, (work_ / c.file).string(),
                                system_reason(ENOENT, windows_file_not_found));
        }
        EXPECT_EQ(storage[key_at], c.key_prefix + std::string(key.size(), '\0'));
        for (std::size_t i = 0; i < storage.size(); ++i) {
            if (i != key_at) {
                EXPECT_EQ(storage[i], original[i]) << "argv[" << i << "]";
            }
        }
        if (c.status == 0) {
            EXPECT_EQ(read_file(p), oracle_ecb_encrypt(padded_key(key), plain));
        }
    }
}

}  // namespace
