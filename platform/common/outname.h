// Private to the platform back ends: the name rule of the run's output
// files, the same on every host.
#pragma once

#include <cstddef>

// True when the last `n` bytes of a path end in .SDL, .NAC or .NIC, in any
// case: the name of a firmware file (this run's or another version's).
bool plat_out_firmware_name(const char* path, size_t n);

// Fills `why` with `reason` and returns -1 (the refusal of plat_out_open).
int plat_out_refuse(char* why, size_t whysz, const char* reason);
