// Private to the platform back ends: plat_diag builds its line here, the
// same on every host, and hands it to the back end's writer.
#pragma once

#include <cstddef>

// Room for one line, its break included.
constexpr size_t PLAT_DIAG_MAX = 512;

// The back end's part: writes the finished line (`n` bytes, at most
// PLAT_DIAG_MAX) to standard error, or drops it when that cannot take it.
void plat_diag_put(const char* line, size_t n);
