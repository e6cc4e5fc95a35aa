// Shared pieces of the fuzz targets: a check that makes libFuzzer keep the
// input, a scratch directory for the targets that read real files, and an
// independent bitwise CRC for the oracles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Aborts with the message when `ok` is false; libFuzzer then saves the input.
void check(bool ok, const char* what);

// The same for a value that must equal another; both go into the message.
void check_eq(long got, long want, const char* what);

// A scratch directory made once per process (removed at exit).
const std::string& scratch_dir();

// Replaces the file `path` with `n` bytes.
void write_file(const std::string& path, const uint8_t* data, size_t n);

// The lowest free descriptor number: it grows when a target leaks one.
int lowest_free_fd();

// Sends standard output to /dev/null: the system's console output (percent
// counters, waiting indicators, --help) is no concern of the oracles.
void quiet_stdout();

// CRC-16/X-25 advanced bit by bit, written apart from the system's table
// so that the oracles do not share its faults.
uint16_t crc_bitwise(uint16_t crc, const uint8_t* p, size_t n);

// A frame as it goes on the wire for the message `msg` (ctl and info).
std::vector<uint8_t> frame_bytes(uint16_t des, uint16_t src, const std::vector<uint8_t>& msg);

}  // namespace fuzz
