// Private to the platform back ends: read-ahead for the firmware files.
//
// The steps read a firmware file a block at a time, and the record form
// also asks for the position and seeks back after every block: three calls
// an exchange, made between the card's answer and the next request, where
// the line waits for them. So a file's bytes are read BLOCK bytes at a time
// into a buffer of its own, and its position is kept here: a read the
// buffer holds, a tell, and a seek that lands in the buffer make no call.
//
// Principles:
// - The host's file position is always the end of what the buffer holds;
//   the logical position is the buffer's start plus what was handed out.
// - What the caller sees is what the unbuffered calls give: the same bytes,
//   counts, positions and failures. A read that fails, or that the buffer
//   cannot take, leaves the handle unbuffered from then on.
// - A handle without a buffer (more files open than there are buffers)
//   reads, seeks and tells through the host's calls, as before.
// - The failure seam and the break check stay in the back ends' calls, so
//   each call of plat_file_read, _seek and _tell is still one call there.
#pragma once

#include <cstdint>

namespace filebuf {

// The bytes read from the host at a time.
constexpr uint32_t BLOCK = 8192;

// The back end's own calls, as plat_file_read, _seek and _tell make them
// without a buffer: each returns what they would (the count, 0 at the end,
// or the position; -1 with the error number set).
struct HostCalls {
    int32_t (*read)(int h, void* buf, uint32_t n);
    int32_t (*seek)(int h, int32_t offset);
    int32_t (*tell)(int h);
};

// The back end's own calls, defined by each back end; plat_file_read, _seek
// and _tell (platform/common/fileio.cpp) go through the buffers to them.
const HostCalls& host_calls();

// The file `h` was opened at position 0: gives it a buffer when one is free.
void opened(int h);

// The file `h` is being closed: its buffer is free again.
void closing(int h);

// The calls through the buffer of `h` (straight to `host` without one).
// Each returns what the host's call would.
int32_t read(const HostCalls& host, int h, void* buf, uint32_t n);
int32_t seek(const HostCalls& host, int h, int32_t offset);
int32_t tell(const HostCalls& host, int h);

}  // namespace filebuf
