// SPDX-License-Identifier: MIT
// Temporary streams for the tests; see temp_stream.h.
#include "tests/support/temp_stream.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#endif

std::FILE* open_temp_stream() {
#ifdef _WIN32
    // A random name in the user's temporary folder, created exclusively, so that parallel test
    // processes never share one; _O_TEMPORARY deletes it on close.
    std::random_device entropy;
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name =
            dir / ("stream_" + std::to_string(entropy()) + "_" + std::to_string(entropy()));
        const int fd = _wopen(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                              _S_IREAD | _S_IWRITE);
        if (fd < 0) continue;
        std::FILE* f = _fdopen(fd, "w+b");
        if (f == nullptr) _close(fd);
        return f;
    }
    return nullptr;
#else
    return std::tmpfile();
#endif
}
