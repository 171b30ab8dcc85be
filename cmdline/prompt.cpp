// SPDX-License-Identifier: MIT
// After the tokens: naming the required arguments that were not given and, when enabled on a
// terminal, asking the user for them.
#include <cstdlib>
#include <iostream>
#include <string>

#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"
#include "platform/secret_memory.h"
#include "platform/terminal.h"

namespace ostrelargs {

namespace {

bool prompting_enabled(unsigned options) {
    if (options & CL_ASK_MISSING) return true;
    const char* setting = std::getenv("PROMPT_USER");
    return setting != nullptr && *setting != '\0';
}

// A secret reply, read with echo off straight into secret memory: it never passes through the
// heap, the reply and its confirmation are compared there, and both are wiped when they go.
bool read_secret_reply(const char* prompt, platform::secret_text& reply) {
    platform::echo_off quiet;
    std::cerr << prompt << std::flush;
    const bool read = platform::read_stdin_line(reply);
    if (quiet.active()) std::cerr << std::endl;
    return read;
}

bool same_text(const platform::secret_text& a, const platform::secret_text& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ = static_cast<unsigned char>(differ | (a.data()[i] ^ b.data()[i]));
    }
    return differ == 0;
}

}  // namespace

unsigned CmdLine::check_missing() {
    std::string text;
    for_each_arg(*groups, [&](CmdArg& arg) {
        if (arg.is_note() || !(arg.form & FORM_NEEDED) || (arg.seen & SEEN_ARG)) return false;
        // Named before the stops below, so the first missing one is always reported.
        arg_syntax(arg, text, current_syntax(), TEXT_LISTING);
        report(*this, text, " required.");
        if (status & FAIL_ABSENT_ARG) return true;
        if (status != PARSE_OK && !(options & CL_KEEP_GOING)) return true;
        const unsigned missing = prompting_enabled(options)
                                     ? static_cast<unsigned>(prompt_for(arg))
                                     : static_cast<unsigned>(FAIL_ABSENT_ARG);
        status = static_cast<std::uint16_t>(status | missing);
        return false;
    });
    return status;
}

int CmdLine::prompt_for(CmdArg& arg) {
    if (!platform::stdin_is_terminal() || !platform::stderr_is_terminal()) return 1;
    const char* value_name = arg.value_name != nullptr ? arg.value_name : "";
    const bool many = (arg.form & FORM_MANY) != 0;
    if (many) {
        std::cerr << "Enter one " << value_name << " per line (enter a blank-line to stop)."
                  << std::endl;
    }
    // The carriage return puts the prompt at the start of the terminal line.
    const std::string prompt = std::string("\rEnter ") + value_name + ": ";
    const std::string again = std::string("\rEnter ") + value_name + " again: ";
    // Decided now, once every token has been parsed, so the predicate sees the final values.
    const bool confirm = arg.confirm_when != nullptr && arg.confirm_when(arg.confirm_data);
    bool compiled_any = false;
    for (;;) {
        // A plain reply lives on the heap; a secret one only ever in secret memory.
        std::string plain;
        platform::secret_text secret;
        if (arg.secret) {
            (void)read_secret_reply(prompt.c_str(), secret);
        } else {
            plain = read_reply(prompt.c_str());
        }
        if (arg.secret ? secret.empty() : plain.empty()) {
            if (!compiled_any) {
                error_stream() << "error - no " << value_name << " given!" << std::endl;
                return 1;
            }
            // A blank line ends a list.
            arg.seen |= SEEN_VAL_APART;
            return 0;
        }
        if (confirm) {
            bool same = false;
            if (arg.secret) {
                platform::secret_text repeated;
                same = read_secret_reply(again.c_str(), repeated) && same_text(repeated, secret);
            } else {
                same = read_reply(again.c_str()) == plain;
            }
            if (!same) {
                error_stream() << "error - the two " << value_name << " replies differ!"
                               << std::endl;
                return 1;
            }
        }
        // The reply goes away after this compile, so the kind must keep a copy (a secret's in
        // secret memory too).
        const unsigned saved_options = options;
        options |= CL_COPY_VALUES;
        // Writable text: a secret's compile blanks the text it takes.
        const char* cursor = arg.secret ? secret.data() : plain.data();
        const int rejected = compile_value(arg, cursor);
        options = saved_options;
        if (rejected != 0) {
            arg_error("bad value for", arg) << "." << std::endl;
            return 1;
        }
        compiled_any = true;
        if (!many) {
            arg.seen |= SEEN_VAL_APART;
            return 0;
        }
    }
}

std::string read_reply(const char* prompt, bool secret) {
    const char* text = prompt != nullptr ? prompt : "";
    if (!secret) {
        std::cerr << text << std::flush;
        return platform::read_stdin_line();
    }
    // Echo goes off before the prompt shows, so nothing typed in answer to it is echoed.
    platform::echo_off quiet;
    std::cerr << text << std::flush;
    std::string line = platform::read_stdin_line();
    // The user's Enter was not echoed; end the prompt's line for them.
    if (quiet.active()) std::cerr << std::endl;
    return line;
}

}  // namespace ostrelargs
