// SPDX-License-Identifier: MIT
// Ostrel's entry logic: declare the arguments, parse, then open, map, transform, flush and release
// the file in place; every exit code and its message is in the table below.
#include "ostrel/command.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "aes/aes.h"
#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"
#include "ostrel/journal.h"
#include "ostrel/mapped_transform.h"
#include "ostrel/recovery.h"
#include "ostrel/test_hooks.h"
#include "ostrel/transform.h"
#include "platform/command_line.h"
#include "platform/error_text.h"
#include "platform/journal_file.h"
#include "platform/mapped_file.h"
#include "platform/progress.h"
#include "platform/secret_memory.h"
#include "platform/secure_wipe.h"
#include "platform/signals.h"
#include "platform/threads.h"

namespace {

// Shown only as the description of the version note in the usage listing. Each line stays short
// enough for the widest listing layout, so the usage printer never wraps it.
constexpr const char* version_text =
    "Ostrel v. 0.1, use with caution\n"
    "Written by the varnix and Ostrel developers\n"
    "AES-256 by this project's own implementation";

struct exit_message {
    int code;
    const char* text;
};

// The texts are the command's own and keep their wording on every platform. Code 4 goes out
// through fputs, the others through fprintf("%s"): the two write the same bytes (code 4's text
// simply has no line feed); which call prints which code is part of the command's defined
// interface, so it is kept as it is.
// clang-format off
constexpr exit_message exit_messages[] = {
    {OSTREL_OPEN_FAILED,    "Couldn't open file with CreateFile()\n"},
    {OSTREL_MAPPING_FAILED, "Couldn't open file mapping with CreateFileMapping()\n"},
    {OSTREL_VIEW_FAILED,    "Couldn't map view of file with MapViewOfFile()\n"},
    {OSTREL_UNMAP_FAILED,   "Could not unmap view of file."},
    {OSTREL_TOO_SHORT,      "File too short to transform in place: fewer than 16 bytes, "
                            "left unchanged\n"},
    {OSTREL_FILE_CHANGED,   "The file was changed by another program during the run "
                            "and is now partly transformed\n"},
    {OSTREL_NOT_RESTORED,   "Stopped, and the blocks could not all be put back: "
                            "the file is now partly transformed\n"},
    {OSTREL_KEY_NOT_IN_CODE_PAGE, "The key has characters the system code page cannot hold, "
                                  "file left unchanged\n"},
    {OSTREL_JOURNAL_FAILED, "The crash journal could not be written: every block was put "
                            "back, the file is as it was\n"},
    {OSTREL_INTERNAL,       "Internal error: the AES key schedule was refused, "
                            "file left unchanged\n"},
};
// clang-format on

// The one line of a run that a signal stopped, or that a signal came to after the last block.
constexpr const char* interrupted_as_it_was =
    "Interrupted: every block was put back, the file is as it was\n";
constexpr const char* interrupted_done = "Interrupted after the last block: the file is done\n";
constexpr const char* not_protected =
    "Not protected against a crash: no journal could be made beside the file or in the state "
    "folder\n";

// Every return of run_ostrel after the parse goes through here.
int finish(int code) {
    for (const exit_message& m : exit_messages) {
        if (m.code != code) continue;
        if (code == OSTREL_UNMAP_FAILED) {
            std::fputs(m.text, stderr);
        } else {
            std::fprintf(stderr, "%s", m.text);
        }
    }
    return code;
}

// The failure's message, then the line that names the file and the system's reason.
int finish_because(int code, const char* name, int reason) {
    finish(code);
    platform::write_reason("ostrel", name, reason);
    return code;
}

// Overwrites the key text in place. The parser keeps a secret's value in a copy of its own (its
// token in argv is blanked by then); a borrowed text, from argv, is overwritten there and, on
// Windows, in the system's copies of the command line.
void wipe_key_text(const ostrelargs::CmdTextValue& value) {
    if (value.text == nullptr) return;
    char* text = const_cast<char*>(value.text);
    if (value.owned) {
        platform::secure_wipe(text, std::strlen(text));
    } else {
        platform::wipe_argument_text(text, std::strlen(text));
    }
}

// All the run holds of its key, in one area of secret memory: the key text's bytes on this system
// as far as the key takes them, the key bytes and both schedules.
struct key_secrets {
    char text[ostrel_key_len + 1];
    std::uint8_t key[ostrel_key_len];
    aes::enc_schedule enc;
    aes::dec_schedule dec;
};

// Wipes the key bytes, the schedules, and the key text if that has not happened yet, on every
// return.
struct key_material {
    explicit key_material(const ostrelargs::CmdTextValue& key)
        : key_text(key), enc(held->enc), dec(held->dec) {}
    key_material(const key_material&) = delete;
    key_material& operator=(const key_material&) = delete;
    ~key_material() {
        forget_text();
        platform::secure_wipe(&enc, sizeof enc);
        platform::secure_wipe(&dec, sizeof dec);
        if (ostrel_test_hooks.observe_secrets != nullptr)
            ostrel_test_hooks.observe_secrets(key_text.text, &enc, &dec);
    }
    // The key text's bytes on this system into the area, and the text overwritten where it came
    // from; false when the system cannot form them.
    [[nodiscard]] bool take_text() {
        // In secret memory like the area itself, wiped as it goes.
        platform::secret_text bytes;
        const bool formed = platform::key_bytes_of(key_text.text, bytes);
        // The key takes the first ostrel_key_len bytes; the rest of the area's text stays zero.
        if (formed && !bytes.empty()) {
            std::memcpy(held->text, bytes.data(), std::min(bytes.size(), ostrel_key_len));
        }
        wipe_key_text(key_text);
        return formed;
    }
    // Both schedules from the text in the area; the key bytes and the text are wiped after.
    [[nodiscard]] int prepare() {
        const int keyed = prepare_schedules(held->text, held->key, &enc, &dec);
        forget_text();
        return keyed;
    }
    void forget_text() {
        wipe_key_text(key_text);
        platform::secure_wipe(held->text, sizeof held->text);
        platform::secure_wipe(held->key, sizeof held->key);
    }

    const ostrelargs::CmdTextValue& key_text;
    platform::secret<key_secrets> held;  // released, and so wiped once more, last
    aes::enc_schedule& enc;
    aes::dec_schedule& dec;
};

// Handled from the open on; put back on a normal return. A run that a signal stopped ends with
// the signal while they are still installed, so further ones are only noted.
struct signal_scope {
    signal_scope() {
        (void)platform::install_signal_handlers(
            platform::HANDLE_ALL_SIGNALS | platform::IGNORE_SIGXFSZ, nullptr);
    }
    signal_scope(const signal_scope&) = delete;
    signal_scope& operator=(const signal_scope&) = delete;
    ~signal_scope() { platform::remove_signal_handlers(); }
};

std::string in_folder(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == platform::path_separator()) return folder + name;
    return folder + platform::path_separator() + name;
}

// Whether the journal open in `j` was made for this file: under its own name beside it, when the
// inode matches (or, where inode numbers do not survive a remount, the name and the length);
// anywhere else when the volume and the inode match. Never by content.
bool made_for(const journal_file& j, const platform::file_identity& id, const std::string& name,
              std::uint64_t length, bool own_name) {
    const journal_header& h = j.header();
    // A run stopped with code 6 may have left the file cut short.
    const bool cut = j.latest().reason == REASON_FILE_CHANGED && length < h.file_length;
    const bool length_fits = h.file_length == length || cut;
    if (h.version < 3) {
        // Versions 1 and 2 recorded the device and the inode alone; the name is the journal's.
        if (own_name) return h.inode == id.inode || (id.inode_unstable && length_fits);
        return h.device == id.device && h.inode == id.inode;
    }
    if (own_name)
        return h.inode == id.inode ||
               ((h.inode_unstable || id.inode_unstable) && h.name == name && length_fits);
    return h.volume == id.volume && h.inode == id.inode;
}

enum class found_journal { none, this_file, refused };

void say_untrusted(const journal_file& j) {
    std::fprintf(stderr,
                 "The journal %s belongs to another user, or others may write to it: it was not "
                 "used and nothing was changed. Check it, then remove it or take it over\n",
                 j.path().c_str());
}

// Opens the journal under this file's own name. With the file held, only a run that is ending
// can hold it: a killed run lets go of its journal a moment after its file, and waiting for that
// keeps the next run from taking the file for one without a journal. Held for 2 seconds, it is
// left alone.
journal_file::read_result open_own_journal(journal_file& j, const std::string& path,
                                           const platform::mapped_file& mf) {
    journal_file::read_result found = j.open(path, &mf);
    for (int waits = 0;
         found == journal_file::read_result::held && waits < 200 && !platform::stop_requested();
         ++waits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        found = j.open(path, &mf);
    }
    return found;
}

void say_held(const std::string& path) {
    std::fprintf(stderr,
                 "The journal %s is held by another run: it was not used and nothing was "
                 "changed. Run the command again once that run has ended\n",
                 path.c_str());
}

// A journal of an earlier run of this file: beside it under its name; else one in its folder or
// in the state folder with its volume and inode (the file renamed, or its journal made in the
// state folder). A journal made for another file is left alone; when this file is in the state
// it describes (a copy of the interrupted file), the run stops. `refused`: the line is out.
found_journal find_journal(const char* input, const platform::mapped_file& mf,
                           const transform_keys& keys, const journal_keys& jkeys, journal_file& j,
                           journal_file::read_result& found) {
    platform::file_identity id;
    platform::identify_file(mf, id);
    const std::uint64_t length = platform::file_length(mf);
    std::string file_folder;
    std::string file_name;
    const bool placed = platform::resolve_file_place(input, file_folder, file_name);
    const auto describes = [&]() {
        return found == journal_file::read_result::ok && journal_fits(mf, j, keys, jkeys, true);
    };
    const auto say_copy = [&]() {
        std::fprintf(stderr,
                     "The journal %s was made for another file, and this one is in the state "
                     "that run left it in: nothing was changed. Run the command on the file it "
                     "was made for, or, if this is that file put back, rename the journal to "
                     "this file's name with .ostrel-journal after it\n",
                     j.path().c_str());
    };
    const std::string beside = journal_path_beside(input);
    if (!beside.empty()) {
        found = open_own_journal(j, beside, mf);
        switch (found) {
            case journal_file::read_result::missing:
                break;
            case journal_file::read_result::held:
                say_held(beside);
                return found_journal::refused;
            case journal_file::read_result::not_regular:
                std::fprintf(stderr,
                             "The journal %s is not a regular file (a link, a FIFO or a folder "
                             "in its place): it was not followed and nothing was changed. Move "
                             "it out of the way to run on the file\n",
                             beside.c_str());
                return found_journal::refused;
            case journal_file::read_result::unreadable:
                std::fprintf(stderr,
                             "The journal %s cannot be read: nothing was changed. Deleting it "
                             "gives up the only record of which blocks an interrupted run had "
                             "transformed\n",
                             beside.c_str());
                return found_journal::refused;
            case journal_file::read_result::ok:
            case journal_file::read_result::no_record:
                if (!j.trusted()) {
                    say_untrusted(j);
                    return found_journal::refused;
                }
                if (made_for(j, id, file_name, length, true)) return found_journal::this_file;
                if (describes()) {
                    say_copy();
                    return found_journal::refused;
                }
                break;
        }
        j.close();
    }
    std::vector<std::string> folders;
    if (placed) folders.push_back(file_folder);
    const std::string state = journal_state_folder(false);
    if (!state.empty()) folders.push_back(state);
    // The state folder's journal under this file's device, inode and length: a killed run's
    // lets go a moment after the file, as the one beside it does.
    const std::string own = journal_name_in_state_folder(id.device, id.inode, length);
    for (const std::string& folder : folders) {
        for (const std::string& name : platform::names_ending_with(folder, journal_suffix)) {
            const std::string path = in_folder(folder, name);
            if (path == beside) continue;
            const bool own_name = folder == state && name == own;
            found = own_name ? open_own_journal(j, path, mf) : j.open(path, &mf);
            if (own_name && found == journal_file::read_result::held) {
                say_held(path);
                return found_journal::refused;
            }
            // What cannot be read cannot be told to be this file's, and is not; nor can one
            // that a live run holds.
            if (found != journal_file::read_result::ok &&
                found != journal_file::read_result::no_record) {
                j.close();
                continue;
            }
            if (made_for(j, id, file_name, length, false)) {
                if (j.trusted()) return found_journal::this_file;
                say_untrusted(j);
                return found_journal::refused;
            }
            if (j.trusted() && describes()) {
                say_copy();
                return found_journal::refused;
            }
            j.close();
        }
    }
    j.close();
    return found_journal::none;
}

// The zone size of a new journal: the run's, but no more than the file's whole sectors, so that a
// small file's journal is small.
std::uint64_t journal_zone_bytes(std::uint64_t length) {
    const std::uint64_t sectors = (length + journal_sector - 1) / journal_sector;
    return std::min(mapped_zone_bytes(), std::max<std::uint64_t>(1, sectors) * journal_sector);
}

// A new journal beside the file, else in the state folder; false when neither can be made.
bool make_journal(const char* input, const platform::mapped_file& mf, bool encrypt,
                  const journal_keys& jkeys, journal_file& j) {
    journal_header h;
    h.encrypt = encrypt;
    h.file_length = platform::file_length(mf);
    platform::file_identity id;
    platform::identify_file(mf, id);
    h.device = id.device;
    h.inode = id.inode;
    h.volume = id.volume;
    h.inode_unstable = id.inode_unstable;
    std::string folder_of_file;
    if (!platform::resolve_file_place(input, folder_of_file, h.name) ||
        h.name.size() > journal_name_max)
        h.name.clear();
    h.zone_bytes = journal_zone_bytes(h.file_length);
    std::memcpy(h.key_check, jkeys.key_check, 16);
    const std::string beside = journal_path_beside(input);
    if (!beside.empty() && j.create(beside, h) == platform::journal_create::created) return true;
    const std::string folder = journal_state_folder(true);
    if (folder.empty()) return false;
    const std::string name = journal_name_in_state_folder(h.device, h.inode, h.file_length);
    return j.create(in_folder(folder, name), h) == platform::journal_create::created;
}

// Wipes the journal's keys on every return.
struct journal_key_scope {
    journal_keys keys;
    journal_key_scope() = default;
    journal_key_scope(const journal_key_scope&) = delete;
    journal_key_scope& operator=(const journal_key_scope&) = delete;
    ~journal_key_scope() { wipe_journal_keys(keys); }
};

// After a crash: the file recovered from its journal to the state this command asks for.
int recover(platform::mapped_file& mf, const transform_keys& keys, const journal_keys& jkeys,
            journal_file& j, bool record_found) {
    platform::progress_line progress("ostrel", platform::file_length(mf));
    report_transform_progress(&progress);
    const recovery_outcome r =
        recover_file(mf, j, record_found, keys, jkeys, keys.encrypt, platform::aes_thread_count());
    if (r.status == RECOVERY_DONE) progress.set_state(platform::progress_state::writing_to_disk);
    // The file durable first: the journal is what a crash until then would need. Its time of
    // change is only a hint for others (backups), so a refusal there fails nothing.
    if (r.status == RECOVERY_DONE) (void)platform::mark_changed_now(mf);
    const bool durable = r.status != RECOVERY_DONE || ostrel_test_hooks.flush_file(mf);
    report_transform_progress(nullptr);
    progress.finish();
    switch (r.status) {
        case RECOVERY_WRONG_KEY:
            std::fputs(r.line.c_str(), stderr);
            return OSTREL_JOURNAL_KEY;
        case RECOVERY_MISFIT:
            std::fputs(r.line.c_str(), stderr);
            return OSTREL_JOURNAL_MISFIT;
        case RECOVERY_FAILED:
            return finish(OSTREL_NOT_RESTORED);
        case RECOVERY_DONE:
            break;
    }
    if (!durable) return finish(OSTREL_UNMAP_FAILED);
    // The temporary name a power cut may have kept beside it goes too.
    const std::string temporary = j.path() + ".new";
    (void)j.remove();
    if (platform::journal_exists(temporary)) (void)platform::remove_journal_file(temporary);
    std::fputs(r.line.c_str(), stderr);
    return OSTREL_OK;
}

// The key's text in secret memory and gone from where it came, then both schedules: OSTREL_OK,
// or the failure's code with its message out.
int take_key(key_material& secrets) {
    if (!secrets.take_text()) {
        secrets.forget_text();
        return finish(OSTREL_KEY_NOT_IN_CODE_PAGE);
    }
    if (secrets.prepare() != 0) return finish(OSTREL_INTERNAL);
    return OSTREL_OK;
}

// The file opened for this run alone, its mapping created: OSTREL_OK, or the failure's code with
// its message out and the file closed. The name is used as given, whatever its length. A signal
// that came while the file was opened or prepared still ends the process, after the message.
int open_target(const char* name, platform::mapped_file& mf, int& sig) {
    if (!platform::open_exclusive(name, mf)) {
        sig = platform::received_signal();
        return finish_because(OSTREL_OPEN_FAILED, name, mf.error);
    }
    if (!platform::create_mapping(mf)) {
        const int reason = mf.error;
        (void)platform::close_file(mf);
        sig = platform::received_signal();
        return finish_because(OSTREL_MAPPING_FAILED, name, reason);
    }
    return OSTREL_OK;
}

// A journal of an earlier run was found: the file recovered from it when it is this file's (a
// refused one has had its line), then the journal closed and the file released. The run's code.
int end_earlier_run(found_journal earlier, platform::mapped_file& mf, const transform_keys& keys,
                    const journal_keys& jkeys, journal_file& j, bool record_found, int& sig) {
    int code = OSTREL_JOURNAL_MISFIT;
    if (earlier == found_journal::this_file) code = recover(mf, keys, jkeys, j, record_found);
    j.close();
    if (!platform::close_mapping(mf) && code == OSTREL_OK) code = finish(OSTREL_UNMAP_FAILED);
    if (!platform::close_file(mf) && code == OSTREL_OK) code = finish(OSTREL_UNMAP_FAILED);
    sig = platform::received_signal();
    return code;
}

// The journal of a new run, for a file long enough to be transformed; false, with a line that
// says so when the file needed one, when the run goes without.
bool start_journal(const char* name, const platform::mapped_file& mf, bool encrypt,
                   const journal_keys& jkeys, journal_file& j) {
    if (platform::file_length(mf) < 16) return false;
    if (make_journal(name, mf, encrypt, jkeys, j)) return true;
    std::fputs(not_protected, stderr);
    return false;
}

// How the transform ended, and whether the pages it touched went back to the file.
struct transformed {
    mapped_outcome outcome;
    bool written_back = false;  // not set when the first view failed
};

// The file transformed in place under the progress line: a person at a terminal sees how far a
// long run has come, and the line is gone before any message. Unless the first view failed,
// what was touched is written back and waited for before anything is reported as done or as it
// was.
transformed transform_in_place(platform::mapped_file& mf, const transform_keys& keys,
                               const journal_link& link) {
    platform::progress_line progress("ostrel", platform::file_length(mf));
    report_transform_progress(&progress);
    transformed run;
    run.outcome = transform_mapped_file(mf, keys, platform::aes_thread_count(), link);
    if (run.outcome.result != MAPPED_FIRST_VIEW_FAILED) {
        run.written_back = !run.outcome.release_failed;
        progress.set_state(platform::progress_state::writing_to_disk);
        // Only the flush and the close say why; a view that would not go gives no reason.
        mf.error = platform::REASON_NONE;
        if (run.outcome.touched) (void)platform::mark_changed_now(mf);
        if (run.outcome.touched && !ostrel_test_hooks.flush_file(mf)) run.written_back = false;
    }
    report_transform_progress(nullptr);
    progress.finish();
    return run;
}

// Code 3's message, with the reason when the system gave one.
int say_view_failed(const char* name, int view_error) {
    if (view_error == platform::REASON_NONE) return finish(OSTREL_VIEW_FAILED);
    return finish_because(OSTREL_VIEW_FAILED, name, view_error);
}

// Nothing was touched: the view step is where the run ended. The file released and the new
// journal gone, the code and its message.
int end_untouched(const char* name, platform::mapped_file& mf, journal_file* journal,
                  int view_error, int& sig) {
    (void)platform::close_mapping(mf);
    (void)platform::close_file(mf);
    if (journal != nullptr) (void)journal->remove();
    sig = platform::received_signal();
    return say_view_failed(name, view_error);
}

// Code 4's message, with the reason when the system gave one.
int say_not_released(const char* name, int reason) {
    finish(OSTREL_UNMAP_FAILED);
    if (reason != platform::REASON_NONE) {
        // Code 4's text ends without a line feed: the reason line starts on a line of its own.
        std::fputs("\n", stderr);
        std::fflush(stderr);
        platform::write_reason("ostrel", name, reason);
    }
    return OSTREL_UNMAP_FAILED;
}

// The code of a run's end and its message; `released`: the file written back and let go, else
// `release_reason` is the system's reason, if it gave one. `sig`: a handled signal that came.
int say_end(const mapped_outcome& outcome, bool released, const char* name, int release_reason,
            int sig) {
    switch (outcome.result) {
        case MAPPED_DONE:
            if (!released) return say_not_released(name, release_reason);
            if (sig != 0) std::fputs(interrupted_done, stderr);
            return finish(OSTREL_OK);
        case MAPPED_INTERRUPTED:
            if (!released) return say_not_released(name, release_reason);
            std::fputs(interrupted_as_it_was, stderr);
            return OSTREL_OK;  // never the exit status: the process ends with the signal
        case MAPPED_VIEW_FAILED:
            if (!released) return say_not_released(name, release_reason);
            return say_view_failed(name, outcome.view_error);
        case MAPPED_TOO_SHORT:
            return released ? finish(OSTREL_TOO_SHORT) : say_not_released(name, release_reason);
        case MAPPED_FILE_CHANGED:
            return finish(OSTREL_FILE_CHANGED);
        case MAPPED_NOT_RESTORED:
            return finish(OSTREL_NOT_RESTORED);
        case MAPPED_JOURNAL_FAILED:
            return released ? finish(OSTREL_JOURNAL_FAILED)
                            : say_not_released(name, release_reason);
        case MAPPED_BAD_SCHEDULE:
        case MAPPED_FIRST_VIEW_FAILED:
            break;
    }
    return finish(OSTREL_INTERNAL);
}

// After the transform: the file released, the run's journal (null for an unprotected run) gone
// once the file is durable in a whole state, then the code and its message. `sig` is set to a
// handled signal that came.
int finish_run(const char* name, platform::mapped_file& mf, const transformed& run,
               journal_file* journal, int& sig) {
    const mapped_outcome& outcome = run.outcome;
    if (outcome.result == MAPPED_FIRST_VIEW_FAILED)
        return end_untouched(name, mf, journal, outcome.view_error, sig);
    bool released = run.written_back;
    if (!platform::close_mapping(mf)) released = false;
    if (!platform::close_file(mf)) released = false;
    const int release_reason = mf.error;
    // The journal stays where the file is left partly transformed, for the next run to recover.
    // It goes without the folder's sync: the file is durable in a whole state by now, and a
    // journal that a power cut brings back still describes it (its newest record covers the last
    // zones, all done), so the next run only finds the file whole; the sync would cost a commit
    // a run.
    if (journal != nullptr && journal_may_go(outcome.result) && released)
        (void)journal->remove(false);
    sig = platform::received_signal();
    return say_end(outcome, released, name, release_reason, sig);
}

// The run after the parse; `sig` is set to a handled signal that came, and the caller ends the
// process with it once everything here has been released and wiped.
int run_on_file(const ostrelargs::CmdArgSwitch& encrypt, const ostrelargs::CmdArgText& key,
                const ostrelargs::CmdArgText& input, int& sig) {
    // The key leaves the command line at once, before the file is looked at: the schedules are
    // all the run needs of it, and opening, reserving and mapping a large file takes seconds.
    key_material secrets(key.value);
    const int keyed = take_key(secrets);
    if (keyed != OSTREL_OK) return keyed;
    const char* name = input.value.text;
    platform::mapped_file mf;
    const int opened = open_target(name, mf, sig);
    if (opened != OSTREL_OK) return opened;

    const transform_keys keys{encrypt.value, &secrets.enc, &secrets.dec};
    journal_key_scope jkeys;
    derive_journal_keys(&secrets.enc, jkeys.keys);
    journal_file journal;
    journal_file::read_result found = journal_file::read_result::ok;
    const found_journal earlier = find_journal(name, mf, keys, jkeys.keys, journal, found);
    if (earlier != found_journal::none)
        return end_earlier_run(earlier, mf, keys, jkeys.keys, journal,
                               found == journal_file::read_result::ok, sig);
    journal_file* const run_journal =
        start_journal(name, mf, encrypt.value, jkeys.keys, journal) ? &journal : nullptr;
    const transformed run = transform_in_place(mf, keys, journal_link{run_journal, &jkeys.keys});
    return finish_run(name, mf, run, run_journal, sig);
}

}  // namespace

int run_ostrel(int argc, char** argv) {
    ostrelargs::CmdArgNote version('v', "version", version_text, 0);
    ostrelargs::CmdArgSwitch encrypt('e', "encrypt", "encrypt file, default is decrypt.", 0);
    ostrelargs::CmdArgText key('k', "key", "String", "your secret key, don't forget it!",
                               ostrelargs::FORM_NEEDED | ostrelargs::FORM_VAL_NEEDED);
    ostrelargs::CmdArgText input("input-file", "input file to process.",
                                 ostrelargs::FORM_POSITIONAL | ostrelargs::FORM_VAL_NEEDED);
    // The key leaves the command line as the parser takes it; a prompted one is not echoed.
    key.secret = true;
    // One file a run: with options ended by the name, a second name or a late option would
    // otherwise silently replace it (-k pw *.txt encrypting only the last file).
    input.one_value = true;
    // One typo on a hidden line would encrypt the file under a key nobody knows; a wrong key for
    // decryption only needs another run.
    key.confirm_when = [](const void* data) {
        return static_cast<const ostrelargs::CmdArgSwitch*>(data)->value;
    };
    key.confirm_data = &encrypt;

    const bool has_program = argc > 0 && argv != nullptr;
    ostrelargs::CmdLine cmd(has_program ? argv[0] : nullptr, &version, &encrypt, &key, &input,
                            nullptr);
    // A typo gets one line and what was likely meant; nothing after a line that says what to do.
    cmd.options |= ostrelargs::CL_HINTS;
    ostrelargs::CmdArgvSource source(has_program ? argc - 1 : 0, has_program ? argv + 1 : argv);
    // A faulty command line never comes back: the parser prints the usage and ends the process.
    (void)cmd.parse(source, true);
    // A key everybody knows. Decrypting with one still works, for files made with it before.
    if (encrypt.value && key.value.text != nullptr && key.value.text[0] == '\0') {
        cmd.error_stream() << "an empty key protects nothing; give -k a key to encrypt with."
                           << std::endl;
        cmd.usage(ostrelargs::SHOW_PER_ENV);
        return 2;
    }

    signal_scope signals;
    int sig = 0;
    const int code = run_on_file(encrypt, key, input, sig);
    // The key material is wiped and the file released by now.
    if (sig != 0) platform::end_with_signal(sig);
    return code;
}
