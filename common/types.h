// Shared fixed-width types of the system.
//
// The card's protocol and file formats are little-endian and packed; the
// widths here are the widths of the wire and of the files. An `int` of the
// original design is 16-bit signed and is written int16_t throughout.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;

// A time-out counted in ticks of the system timer (about 54.93 ms each).
typedef int16_t TYP_ATIMETICKS;
