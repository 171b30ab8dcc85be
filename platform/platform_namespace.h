// SPDX-License-Identifier: MIT
// The namespace of the platform layer. Its objects also go into the installed argument library,
// so they carry the project's name there and cannot clash with a program's own functions of the
// same names (a `secure_wipe` or `close_file` of its own). The project's code calls them by the
// short name `platform::`.
#pragma once

namespace varnix_ostrel::platform {}

namespace platform = varnix_ostrel::platform;
