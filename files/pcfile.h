// PCFILE: the firmware files. Naming from the run settings, the 32-byte
// header and its checks, the whole-file CRC check, the record reader of the
// hex-record form, and the one open file (CURFILEHANDLE).
//
// A firmware file is: header (32 bytes), byte_cnt data bytes, and a 2-byte
// trailer holding the complement of the CRC over the data, low byte first.
// At most one firmware file is open; its handle is in CURFILEHANDLE, 0 when
// none, so that the break handler can close it.
#pragma once

#include "common/types.h"
#include "platform/platform.h"

#pragma pack(push, 1)
typedef struct file_hdr {
    BYTE marker[3];      // 01 02 03
    DWORD byte_cnt;      // data bytes behind the header, trailer not counted
    BYTE card_typ;       // index of CARDTYPPREFIX; read only when hdr_version is 0
    BYTE sw_ver[3];      // major, minor, revision
    BYTE sw_typ;         // 0 NAC, 1 NIC, 2 SDL
    BYTE file_typ;       // 1 program image, 2 hex-record image
    BYTE hdr_version;    // 0: the fields below are not read
    BYTE group_id;       // procedure group 1 to 4
    char file_prefix[2];
    BYTE card_list[15];  // non-zero ids from index 0, then zeros
} tFileHdr;
#pragma pack(pop)
static_assert(sizeof(tFileHdr) == 32, "the header is 32 bytes on disk");

constexpr BYTE FILE_TYP_IMAGE = 1;
constexpr BYTE FILE_TYP_RECORDS = 2;
constexpr DWORD FILE_HDR_SIZE = 32;
constexpr DWORD FILE_CRC_PIECE = 4096;

extern int CURFILEHANDLE;

// Builds "<dir><sep><prefix><VV><VV><VV>.<ext>" with no second separator
// when `dir` already ends in one. Returns 0, or -1 when it does not fit.
[[nodiscard]] int fw_file_name(char* out, size_t size, const char* dir, const char* prefix, const BYTE ver[3],
                               BYTE sw_typ);

// The paths of the firmware files the run settings name (each software type
// given a prefix) into `names`, pointed to from `list` in order. Returns
// how many.
[[nodiscard]] int fw_run_file_names(char (*names)[PLAT_PATH_MAX], const char** list);

// Opens the firmware file that the run settings name for `sw_typ`, checks
// its header against them and against `file_typ`, fills CARDLIST (and
// CARDTYPE for a header of version 0; such a header writes CARDLIST[0]
// alone and leaves the rest of the last file's list). Returns the handle (above 0) with
// *BinCnt = byte_cnt + 2 and *group set, positioned at offset 32; or a
// negative code (the file is then closed; -2 when that close failed).
// A name too long for the host gives -1 with the error number of "File I/O
// Error". The count wraps round for a byte_cnt of 0xFFFFFFFE or 0xFFFFFFFF
// (BinCnt 0 or 1), which VERIFY_FILE_CRC then refuses.
[[nodiscard]] int OPEN_FILE(BYTE sw_typ, BYTE file_typ, DWORD* BinCnt, BYTE* group);

// For a header of version 0: the group and the one accepted card of a card
// type (T1: 1 and 4, QM: 1 and 3, NM: 2 and 6). False for any other type.
bool card_type_group(BYTE card_typ, BYTE* group, BYTE* card);

// True when `list` has non-zero entries from index 0 on, then only zeros,
// and at least one non-zero entry.
bool card_list_valid(const BYTE list[15]);

// Runs the CRC over the BinCnt bytes behind the header in pieces of at most
// 4096, with PUT_PERCENT after each, then seeks back to offset 32. The last
// two bytes read (the trailer) go to fw_seen_trailer once all were read.
// Returns 0, -3 (short or failed read), -16 (CRC), -4 (seek).
[[nodiscard]] int16_t VERIFY_FILE_CRC(int h, DWORD BinCnt);

// Closes the handle. Returns 0 (CURFILEHANDLE becomes 0) or -2.
[[nodiscard]] int16_t CLOSE_FILE(int handle);

// What the run learnt of each firmware file that OPEN_FILE was asked for,
// per software type, for the result record and the diagnostics: the full
// path, whether it opened, its size on disk, its SHA-256 (of the file
// opened, which every later open must match: fw_opened), its header as
// read and the trailer its CRC check read.
struct fw_seen {
    char path[PLAT_PATH_MAX];   // "" while the type was never asked for
    bool opened;
    int64_t size;               // -1 when unknown
    bool hashed;                // `sha256` holds the file's digest
    BYTE sha256[32];
    bool header_read;           // all 32 bytes were read into `hdr`
    tFileHdr hdr;
    bool trailer_read;          // the CRC check read the trailer into `trailer`
    WORD trailer;               // as stored: the complement of the CRC, low byte first
};

// The record of software type `sw_typ` (0 to 2), or null for another type.
const fw_seen* fw_seen_of(BYTE sw_typ);

// The software type OPEN_FILE was called for last, 3 before the first call.
BYTE fw_seen_last(void);

// Called by OPEN_FILE: the name built, the file opened (handle), the header
// read.
void fw_seen_named(BYTE sw_typ, const char* name);
void fw_seen_opened(BYTE sw_typ, int h);
void fw_seen_header(BYTE sw_typ, const tFileHdr* hdr);
// Called by VERIFY_FILE_CRC with the trailer it read, for the file that
// OPEN_FILE opened last.
void fw_seen_trailer(WORD trailer);

// Test seam: forgets every file.
void fw_seen_reset(void);

// The file sent is the file checked. Once VERIFY_FILE has found the file
// it opened as `h` good, fw_checked keeps the identity of that file
// (device, file number, size, modification time) with the name OPEN_FILE
// built for `sw_typ`; every later OPEN_FILE of that name for that type
// refuses a file of another identity (swapped, rewritten or touched since
// the check) with ERR_IO_CHANGED (the end of the run names the file on
// standard error).
// fw_unchecked forgets it, before the file is checked again.
void fw_checked(BYTE sw_typ, int h);
void fw_unchecked(BYTE sw_typ);

// Called by OPEN_FILE with the name it built and the handle it opened.
// Returns 0, or ERR_IO_CHANGED (the error number set to "File I/O Error")
// when the file is not the one checked under that name.
[[nodiscard]] int16_t fw_opened(BYTE sw_typ, const char* name, int h);

// 0 to 99 in packed decimal (12 -> 0x12).
WORD CNVT_VER(WORD in_ver);

// Reads the next piece of at most buf_sz bytes, cut back to whole records
// when the read filled the buffer. Returns the count (>0), 0 at the end of
// the file, -3 on a failed read, -4 on a failed seek (or when the position
// cannot be read). buf_sz must hold the longest record (259 bytes); at most
// 0x7FFF bytes are read per call, so that the count fits the result.
[[nodiscard]] int16_t RD_INTELHEX_BIN_FILE(int h, BYTE* buf, WORD buf_sz);

// A plain read of up to `n` bytes (at most 0x7FFF) of the open file.
// Returns the count (0 at the end of the file), or -1 when the read failed.
[[nodiscard]] int16_t rd_bin_file(int h, BYTE* buf, WORD n);
