// Private to the platform back ends: the name rule of the run's output
// files, the same on every host.
#pragma once

#include <cstddef>

// True when the last `n` bytes of a path end in .SDL, .NAC or .NIC, in any
// case: the name of a firmware file (this run's or another version's).
bool plat_out_firmware_name(const char* path, size_t n);

struct PlatOutAvoid;

// The reason given for one of the run's firmware files.
constexpr const char* PLAT_OUT_RUN_FILE = "it is a firmware file of this run";

// True when `path` already names one of the files of `avoid` by path (links
// followed): told as such before the name rule, which would say less.
bool plat_out_run_file(const char* path, const PlatOutAvoid* avoid);

// Fills `why` with `reason` and returns -1 (the refusal of plat_out_open).
int plat_out_refuse(char* why, size_t whysz, const char* reason);
