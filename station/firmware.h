// The firmware set, fixed at the station's start: the files cardup's own
// command line names for the options after "--", each with its SHA-256.
#pragma once

#include <string>
#include <vector>

namespace station {

struct FirmwareFile {
    std::string type;    // SDL, NAC
    std::string path;
    std::string sha256;  // 64 lower-case hex digits
    long long size = 0;
};

// Reads `options` with cardup's own command-line reader (a port added), then
// hashes the files they name. Returns true with `out` filled, or false with
// `why` set (options refused, a file that cannot be read). Uses the run
// settings of cardupsys: call it once, before any run of the system's code.
bool firmware_set(const std::vector<std::string>& options, std::vector<FirmwareFile>* out,
                  std::string* why);

// SHA-256 of a file as 64 lower-case hex digits; "" when it cannot be read.
std::string file_sha256(const std::string& path, long long* size = nullptr);

}  // namespace station
