// The POSIX calls that tests make, in their Windows forms. Force-included
// into the Windows test build only (CMakeLists.txt), so that the test files
// stay as they are written for Linux.
#pragma once

#include <cerrno>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <unistd.h>

inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }
inline int pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
