// SPDX-License-Identifier: MIT
// The folder helpers of folders.h: a look for the last slash, and open, fsync and close.
#include "platform/posix/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnix_ostrel::platform {

std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_folder(const std::string& folder) {
    const int fd =
        ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

}  // namespace varnix_ostrel::platform
