// SPDX-License-Identifier: MIT
// The key read from a file, from standard input or from the terminal, into the caller's secret
// memory; stdio buffers are bypassed, so no other copy of the text is made on the way.
#include "varnix/key_source.h"

#include <cstdio>
#include <cstring>

#include "platform/error_text.h"
#include "platform/file_identity.h"
#include "platform/file_stream.h"
#include "platform/secure_wipe.h"
#include "platform/shown_text.h"
#include "platform/terminal.h"
#include "varnix/stream.h"

namespace {

constexpr const char* standard_input_name = "standard input";
constexpr const char* terminal_name = "the terminal";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

key_read refused(int result, const char* name, int reason, const char* text = nullptr) {
    key_read r;
    r.result = result;
    r.name = name;
    r.reason = reason;
    r.reason_text = text;
    return r;
}

// Reads the whole stream, unbuffered, into `buffer`: its length, or capacity + 1 when it holds
// more; -1 when a read fails.
long read_all(std::FILE* f, char* buffer) {
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::size_t got = 0;
    platform::clear_last_error();
    while (got < key_read_capacity) {
        const std::size_t n = std::fread(buffer + got, 1, key_read_capacity - got, f);
        got += n;
        if (n == 0) break;
    }
    if (std::ferror(f) != 0) return -1;
    if (got < key_read_capacity) return static_cast<long>(got);
    char extra = 0;
    const bool more = std::fread(&extra, 1, 1, f) == 1;
    platform::secure_wipe(&extra, 1);
    if (std::ferror(f) != 0) return -1;
    return static_cast<long>(more ? key_read_capacity + 1 : key_read_capacity);
}

// The one line of a key file or reply: blanks around it and one line end (LF or CR LF) dropped.
// A line end left inside means a second line, which no key has.
key_read one_line(char* buffer, std::size_t length, const std::string& name) {
    std::size_t start = 0;
    std::size_t end = length;
    while (end > start && is_blank(buffer[end - 1])) --end;
    if (end > start && buffer[end - 1] == '\n') --end;
    if (end > start && buffer[end - 1] == '\r') --end;
    while (end > start && is_blank(buffer[end - 1])) --end;
    while (start < end && is_blank(buffer[start])) ++start;
    key_read r;
    r.name = name;
    for (std::size_t i = start; i < end; ++i) {
        if (buffer[i] == '\n' || buffer[i] == '\r') {
            r.result = VARNIX_NOT_HEX;
            r.reason_text = "more than one line, where a key file holds the key alone";
            return r;
        }
    }
    if (start == end) {
        // As an empty key argument is: no digits, not a length of 32, 48 or 64.
        r.result = VARNIX_BAD_KEY_LENGTH;
        r.reason_text = "no key in it";
        return r;
    }
    r.text = buffer + start;
    r.length = end - start;
    return r;
}

key_read from_stream(std::FILE* f, const char* name, char* buffer) {
    const long got = read_all(f, buffer);
    if (got < 0) return refused(VARNIX_NOT_HEX, name, platform::last_error());
    if (static_cast<std::size_t>(got) > key_read_capacity)
        return refused(VARNIX_KEY_TOO_LONG, name, 0, "far longer than any key");
    return one_line(buffer, static_cast<std::size_t>(got), name);
}

key_read from_file(const char* name, char* buffer) {
    platform::clear_last_error();
    std::FILE* f = platform::open_file_stream(name, "rb");
    if (f == nullptr) return refused(VARNIX_NOT_HEX, name, platform::last_error());
    if (platform::is_directory(f)) {
        std::fclose(f);
        return refused(VARNIX_NOT_HEX, name, platform::REASON_IS_DIRECTORY);
    }
    // Read all the same, as ssh does with such a key: the warning is for the next time.
    if (platform::others_may_read(f)) {
        const std::string line = "varnix: " + platform::shown_text(stderr, name) +
                                 ": warning: other users may read this key file\n";
        platform::write_text(stderr, line.c_str());
    }
    key_read r = from_stream(f, name, buffer);
    std::fclose(f);
    return r;
}

// One reply to a prompt on standard error, typed without echo.
std::size_t ask(const char* prompt, char* buffer) {
    const platform::echo_off quiet;
    platform::write_text(stderr, prompt);
    const std::size_t length = platform::read_stdin_line_into(buffer, key_read_capacity);
    // The user's Enter was not echoed; the prompt's line is ended for them.
    if (quiet.active()) platform::write_text(stderr, "\n");
    return length;
}

key_read from_terminal(bool confirm, char* buffer, char* again) {
    if (!platform::stdin_is_terminal())
        return refused(VARNIX_NOT_HEX, standard_input_name, 0, "no terminal to ask for the key on");
    const std::size_t length = ask("\rEnter the key in hexadecimal: ", buffer);
    if (length > key_read_capacity)
        return refused(VARNIX_KEY_TOO_LONG, terminal_name, 0, "far longer than any key");
    if (confirm) {
        const std::size_t repeated = ask("\rEnter the key again: ", again);
        // Compared without stopping at the first difference: how far two replies agree is
        // nobody's business.
        unsigned char differ = repeated == length ? 0 : 1;
        const std::size_t n = repeated < length ? repeated : length;
        for (std::size_t i = 0; i < n && i < key_read_capacity; ++i)
            differ |= static_cast<unsigned char>(buffer[i] ^ again[i]);
        platform::secure_wipe(again, key_read_capacity);
        if (differ != 0) return refused(VARNIX_NOT_HEX, terminal_name, 0, "the two replies differ");
    }
    return one_line(buffer, length, terminal_name);
}

}  // namespace

key_form key_form_of(const char* argument) {
    if (argument[0] == '@')
        return argument[1] == '-' && argument[2] == '\0' ? key_form::standard_input
                                                         : key_form::file;
    if (argument[0] == '-' && argument[1] == '\0') return key_form::terminal;
    return key_form::argument;
}

key_read read_key_text(const char* argument, const char* input_name, bool confirm, char* buffer,
                       char* again) {
    switch (key_form_of(argument)) {
        case key_form::file:
            return from_file(argument + 1, buffer);
        case key_form::standard_input:
            // Standard input cannot give the key and then the data: the key read would take
            // the data's start, or all of it.
            if (platform::names_standard_input(input_name))
                return refused(VARNIX_NOT_HEX, standard_input_name, 0,
                               "it is the input file, which cannot hold the key too");
            return from_stream(stdin, standard_input_name, buffer);
        case key_form::terminal:
            return from_terminal(confirm, buffer, again);
        case key_form::argument:
            break;
    }
    return refused(VARNIX_NOT_HEX, argument, 0, "not a key form");
}
