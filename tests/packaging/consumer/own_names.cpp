// SPDX-License-Identifier: MIT
// A program with functions of its own under the names of the platform helpers inside the
// installed archive (secure_wipe, stdin_is_terminal, close_file), written against the library's
// global names (the opt-in header). It must link, and its calls must reach its own functions.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cmdline/cmd_global_names.h"

struct mapped_file {
    int descriptor;
};

namespace {
int own_calls = 0;
}

void secure_wipe(void* p, std::size_t n) {
    ++own_calls;
    std::memset(p, 0, n);
}

bool stdin_is_terminal() {
    ++own_calls;
    return false;
}

bool close_file(mapped_file& mf) {
    ++own_calls;
    mf.descriptor = -1;
    return true;
}

int main(int argc, char** argv) {
    // The parse reaches the library's prompting, and with it its terminal and wipe helpers.
    CmdArgText name('n', "name", "who", "whom to greet.", FORM_NEEDED | FORM_VAL_NEEDED);
    CmdLine cmd(argv[0], {&name});
    CmdArgvSource source(argc - 1, argv + 1);
    (void)cmd.parse(source, true);
    char secret[] = "abc";
    mapped_file mf{3};
    secure_wipe(secret, sizeof secret);
    const bool own = !stdin_is_terminal() && close_file(mf) && own_calls == 3 && secret[0] == 0;
    std::printf("%s: %s functions\n", name.value.text, own ? "own" : "the library's");
    return own ? 0 : 1;
}
