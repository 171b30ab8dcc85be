// SPDX-License-Identifier: MIT
// Opt-in, for programs written against the library's names without a namespace: include this
// instead of the other headers, and every public name of the library is also a global name.
#pragma once

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_help.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"

using namespace ostrelargs;
