// PCCRC: the one CRC-16 of files and frames (CRC-16/X-25: polynomial 0x1021
// reflected, start 0xFFFF, complement stored low byte first, residue 0xF0B8).
//
// The routines only advance a running CRC; starting at CRC_START, storing the
// complement and checking for CRC_RESIDUE is the caller's business. None of
// them fails and none keeps state.
#pragma once

#include "common/types.h"

constexpr WORD CRC_START = 0xFFFF;
constexpr WORD CRC_RESIDUE = 0xF0B8;

// The reflected CCITT table, fixed data.
extern const WORD CRCTABLE[256];

// Returns `crc` advanced over one byte.
WORD CRCGEN(WORD crc, BYTE b);

// Returns `crc` advanced over `n` bytes at `buf`, first byte first.
WORD CRCGENN(WORD crc, const void* buf, DWORD n);

// Returns `crc` advanced over `n` copies of the byte `b`.
WORD CRCGENR(WORD crc, BYTE b, DWORD n);
