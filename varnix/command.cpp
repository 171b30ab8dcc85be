// SPDX-License-Identifier: MIT
// The varnix command: argument and key checks, the two files, the schedule, the stream
// procedure, one message and the result code.
#include "varnix/command.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "aes/aes.h"
#include "platform/command_line.h"
#include "platform/error_text.h"
#include "platform/file_identity.h"
#include "platform/file_stream.h"
#include "platform/output_file.h"
#include "platform/progress.h"
#include "platform/secret_memory.h"
#include "platform/secure_wipe.h"
#include "platform/shown_text.h"
#include "platform/signals.h"
#include "varnix/key_source.h"
#include "varnix/key_text.h"
#include "varnix/stream.h"
#include "varnix/test_hooks.h"

namespace {

// Every way the command ends, with its message; `names` tells which file name fills %s.
enum class names { none, input, output };

struct outcome {
    int result;
    const char* message;
    names name;
};

// clang-format off
constexpr outcome outcomes[] = {
    {VARNIX_OK,                nullptr,                                      names::none},
    {VARNIX_USAGE,             "usage: varnix in_filename out_filename [d/e] key_in_hex\n",
                                                                             names::none},
    {VARNIX_NOT_HEX,           "key must be in hexadecimal notation\n",      names::none},
    {VARNIX_KEY_TOO_LONG,      "The key value is too long\n",                names::none},
    {VARNIX_BAD_KEY_LENGTH,    "The key length must be 32, 48 or 64 hexadecimal digits\n",
                                                                             names::none},
    {VARNIX_INPUT_NOT_OPENED,  "The input file: %s could not be opened\n",   names::input},
    {VARNIX_OUTPUT_NOT_OPENED, "The output file: %s could not be opened\n",  names::output},
    {VARNIX_READ_FAILED,       "Error reading from input file: %s\n",        names::input},
    {VARNIX_WRITE_FAILED,      "Error writing to output file: %s\n",         names::output},
};
// clang-format on

// All the run holds of its key, in one area of secret memory. The text is the key argument as far
// as parse_key reads it, its first 64 characters; a key from a file, standard input or the
// terminal is read into `read` (`again`: the prompt's second reply).
struct key_secrets {
    char text[64];
    char read[key_read_capacity];
    char again[key_read_capacity];
    std::uint8_t key[32];
    aes::enc_schedule enc;
    aes::dec_schedule dec;
};

// Why a run failed, for the line after its message: the file, and the system's reason or one in
// the command's own words.
struct failure_reason {
    bool known = false;
    std::string name;
    int reason = platform::REASON_NONE;
    const char* text = nullptr;

    void set(const char* file, int why, const char* words = nullptr) {
        known = true;
        name = file;
        reason = why;
        text = words;
    }
    void write(std::FILE* to) const {
        if (!known) return;
        if (text != nullptr) {
            platform::write_reason("varnix", name.c_str(), text, to);
        } else {
            platform::write_reason("varnix", name.c_str(), reason, to);
        }
    }
};

// The name goes out as typed (on a Windows console through the wide output, whatever the code
// page holds), except that on a terminal what could drive it is shown escaped.
void report(int result, const char* in_name, const char* out_name, std::FILE* to) {
    for (const outcome& o : outcomes) {
        if (o.result != result || o.message == nullptr) continue;
        if (o.name == names::none) {
            platform::write_text(to, o.message);
            continue;
        }
        const std::string name =
            platform::shown_text(to, o.name == names::input ? in_name : out_name);
        const int length = std::snprintf(nullptr, 0, o.message, name.c_str());
        if (length < 0) continue;
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::snprintf(text.data(), text.size(), o.message, name.c_str());
        text.resize(static_cast<std::size_t>(length));
        platform::write_text(to, text.c_str());
    }
}

// Overwrites the whole argument, so /proc/<pid>/cmdline and ps (on Windows the process's copies
// of its command line) no longer show the key.
void wipe_argument(char* arg) {
    platform::wipe_argument_text(arg, std::strlen(arg));
}

// Takes as much of the key argument into `text` as parse_key reads, overwrites the argument at
// once and returns its length.
std::size_t take_key_text(char* arg, char (&text)[64]) {
    const std::size_t length = std::strlen(arg);
    std::memcpy(text, arg, length < sizeof text ? length : sizeof text);
    wipe_argument(arg);
    return length;
}

// Every ending signal: the signal module has removed the output cut short (when this run
// created or truncated it as a regular file under that name); what is left is the progress line,
// then the end with the signal, without a message. Runs inside the signal handler.
void end_run_on_signal(int sig) {
    platform::erase_progress_from_signal();
    platform::end_with_signal(sig);
}

// The files are opened and the stream run here; the caller owns the key and the schedules.
int process_files(const char* in_name, const char* out_name, bool encrypt, const std::uint8_t* key,
                  unsigned key_len, aes::enc_schedule* enc_ks, aes::dec_schedule* dec_ks,
                  failure_reason& why) {
    platform::clear_last_error();
    std::FILE* in = platform::open_input_stream(in_name);
    if (in == nullptr) {
        why.set(in_name, platform::last_error());
        return VARNIX_INPUT_NOT_OPENED;
    }
    // A directory opens for reading on POSIX, but no read of it succeeds: refused before the
    // output is truncated for nothing.
    if (platform::is_directory(in)) {
        std::fclose(in);
        why.set(in_name, platform::REASON_IS_DIRECTORY);
        return VARNIX_INPUT_NOT_OPENED;
    }
    // Opening the input itself for writing would truncate it before a byte was read; writing
    // into it through a descriptor would overwrite it as it is read. A name of an open
    // descriptor (/dev/stdout, /dev/fd/N) leads to that descriptor's file, so all are caught here.
    if (platform::is_same_regular_file(in, out_name)) {
        std::fclose(in);
        why.set(out_name, 0, "the output is the input file");
        return VARNIX_OUTPUT_NOT_OPENED;
    }
    const platform::file_version input_at_start = platform::version_of(in);
    // No signal may come between the open and the record of what to remove.
    platform::output_file output;
    const unsigned held = platform::hold_signals();
    platform::clear_last_error();
    const bool opened = platform::open_output(out_name, in, output);
    const int open_error = platform::last_error();
    platform::release_signals(held);
    if (!opened) {
        std::fclose(in);
        why.set(out_name, open_error);
        return VARNIX_OUTPUT_NOT_OPENED;
    }
    std::FILE* const out = output.stream;

    // A person at a terminal sees how far a long run has come; the line is gone before any
    // message.
    std::uint64_t total = 0;
    if (!platform::is_regular_file(in, total)) total = 0;
    platform::progress_line progress("varnix", total);
    report_stream_progress(&progress);

    int result;
    if (encrypt) {
        // The length is one of the accepted ones here, so the builder cannot fail.
        (void)aes::expand_enc_key(key, key_len, enc_ks);
        result = encrypt_stream(in, out, enc_ks);
    } else {
        (void)aes::expand_dec_key(key, key_len, dec_ks);
        result = decrypt_stream(in, out, dec_ks);
    }

    const stream_failures failures = last_stream_failures();
    if (result == VARNIX_READ_FAILED) {
        if (failures.read_failed) {
            why.set(in_name, failures.read_reason);
        } else {
            // The one other way a stream ends with -7: a decryption's input too short.
            why.set(in_name, 0, "fewer than 16 bytes, shorter than anything encrypted");
        }
    } else if (result == VARNIX_WRITE_FAILED) {
        why.set(out_name, failures.write_reason);
    }
    // Another program that truncated or rewrote the input meanwhile leaves an output that
    // matches no version of it.
    if (result == VARNIX_OK && platform::changed(input_at_start, platform::version_of(in))) {
        result = VARNIX_READ_FAILED;
        why.set(in_name, 0, "another program changed the file during the run");
    }
    // The output is buffered: a full disk may refuse bytes only at the flush, and a failing
    // device only at the sync; success means the bytes are on the disk under the output's name.
    // A failed run leaves the earlier output as it was (written in place, what it wrote).
    progress.set_state(platform::progress_state::writing_to_disk);
    if (result == VARNIX_OK) {
        platform::clear_last_error();
        if (!platform::finish_output(output)) {
            result = VARNIX_WRITE_FAILED;
            why.set(out_name, platform::last_error());
        }
    } else {
        platform::discard_output(output);
    }
    report_stream_progress(nullptr);
    progress.finish();
    std::fclose(in);
    return result;
}

}  // namespace

int run_varnix(int argc, char** argv) {
    if (argc != 5) {
        report(VARNIX_USAGE, nullptr, nullptr, stdout);
        return VARNIX_USAGE;
    }
    // With the output on standard output a message there would land inside the data.
    const bool to_standard_output = platform::names_standard_output(argv[2]);
    std::FILE* const messages = to_standard_output ? stderr : stdout;
    const char* in_name = argv[1];
    const char* out_name = argv[2];
    const int mode = std::toupper(static_cast<unsigned char>(argv[3][0]));

    // Released, and so wiped once more, on the return.
    platform::secret<key_secrets> secrets;
    std::uint8_t* const key = secrets->key;
    aes::enc_schedule& enc_ks = secrets->enc;
    aes::dec_schedule& dec_ks = secrets->dec;
    // @FILE, @- and - name where the key is, no secret: that argument stays.
    const key_form form = key_form_of(argv[4]);
    const std::size_t key_length =
        form == key_form::argument ? take_key_text(argv[4], secrets->text) : 0;

    failure_reason why;
    int result = VARNIX_OK;
    if (mode != 'D' && mode != 'E') {
        result = VARNIX_USAGE;
    } else if (form == key_form::argument) {
        // The text's length is the key's size, no secret; its characters are parsed in a time
        // that does not depend on them.
        result = parse_key(secrets->text, key_length, key);
    } else {
        const key_read read =
            read_key_text(argv[4], in_name, mode == 'E', secrets->read, secrets->again);
        if (read.result != 0) {
            result = read.result;
            why.set(read.name.c_str(), read.reason, read.reason_text);
        } else {
            result = parse_key(read.text, read.length, key);
        }
    }
    // The key bytes are all the run needs of the text.
    platform::secure_wipe(secrets->text, sizeof secrets->text);
    platform::secure_wipe(secrets->read, sizeof secrets->read);
    platform::secure_wipe(secrets->again, sizeof secrets->again);

    if (result > 0) {
        // Any ending signal (platform/signals.h): an output cut short is no output at all. The
        // output guard removes it (when this run created or truncated it as a regular file under
        // that name) and the process ends with the signal, without a message, inside the
        // handler. A signal inherited as ignored (nohup) stays ignored; a handler that cannot be
        // installed leaves that signal's default action, which ends the process without the
        // clean-up. A write past the file-size limit is a failed write (-8), not the end.
        (void)platform::install_signal_handlers(
            platform::HANDLE_ALL_SIGNALS | platform::IGNORE_SIGXFSZ, end_run_on_signal);
        result = process_files(in_name, out_name, mode == 'E', key, static_cast<unsigned>(result),
                               &enc_ks, &dec_ks, why);
        platform::remove_signal_handlers();
    }

    platform::secure_wipe(key, sizeof secrets->key);
    platform::secure_wipe(&enc_ks, sizeof enc_ks);
    platform::secure_wipe(&dec_ks, sizeof dec_ks);
    if (varnix_test_hooks.observe_secrets != nullptr)
        varnix_test_hooks.observe_secrets(key, sizeof secrets->key, &enc_ks, &dec_ks);
    report(result, in_name, out_name, messages);
    // On standard error, unless that is the output (or the input named as the output): then
    // beside the message, never into the data.
    why.write(platform::names_standard_error(out_name) ? messages : stderr);
    return result;
}
