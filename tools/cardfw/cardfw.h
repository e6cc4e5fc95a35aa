// cardfw: packs and inspects firmware files for cardup.
//
// A firmware file is a 32-byte header (tFileHdr), byte_cnt data bytes and a
// 2-byte trailer with the complement of the CRC over the data, low byte
// first. The data are a program image (file type 1) or Intel HEX records in
// raw byte form (file type 2): count, address high, address low, type, data,
// no checksum byte, ending with the end-of-file record 00 00 00 01.
//
// This library is the tool's whole logic; main.cpp only hands it argv. The
// tests build their fixtures with it. Failures of the tool are exceptions
// (cardfw::Error) with a reason fit to print.
#pragma once

#include "common/types.h"
#include "files/pcfile.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cardfw {

using Bytes = std::vector<uint8_t>;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What pack() writes into the header.
struct Header {
    BYTE sw_typ = 2;                   // 0 NAC, 1 NIC, 2 SDL
    BYTE file_typ = FILE_TYP_IMAGE;    // 1 image, 2 records
    BYTE ver[3] = {1, 0, 0};           // major, minor, revision
    std::string prefix = "t1";         // header prefix and file-name prefix
    BYTE group_id = 1;
    Bytes cards = {4};                 // up to 15 entries, zeros allowed
    BYTE hdr_version = 1;              // 0: a header of version 0
    BYTE card_typ = 0;                 // written when hdr_version is 0
    BYTE marker[3] = {1, 2, 3};
    std::optional<uint32_t> byte_cnt;  // what the header claims, if not the data size
};

// ---- Generated images ----------------------------------------------------------

enum class Fill { Zero, Ones, Count, Random };
Bytes fill(Fill pattern, size_t n, uint32_t seed = 1);
Fill parse_fill(const std::string& name);   // "zero", "ff", "count", "random"

// ---- Packing ---------------------------------------------------------------------

tFileHdr make_header(const Header& h, uint32_t byte_cnt);
Bytes header_bytes(const Header& h, uint32_t byte_cnt);
Bytes trailer(const Bytes& data);                  // ~CRC, low byte first
Bytes pack(const Header& h, const Bytes& data);    // header + data + trailer

// The path cardup opens for these settings (the system's fw_file_name).
std::string cardup_name(const std::string& dir, const std::string& prefix,
                        const BYTE ver[3], BYTE sw_typ);
std::string cardup_name(const std::string& dir, const Header& h);

// Writes pack(h, data) under cardup_name(dir, h); returns the path.
std::string write_to_dir(const std::string& dir, const Header& h, const Bytes& data);
void write_file(const std::string& path, const Bytes& bytes);
void write_text(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);

// ---- Fixtures: the firmware of a download -----------------------------------------
// The one place that says what the firmware of a test, the soak, the fuzz
// seeds or the benchmark looks like. Every fixture carries the versions of
// the example command line: the loader 1.1.0, the operation code 1.2.0.

constexpr BYTE LOADER_VER[3] = {1, 1, 0};
constexpr BYTE OPCODE_VER[3] = {1, 2, 0};

// A loader header: SDL, program image, LOADER_VER, of `group`, with `prefix`
// and `cards`. Throws Error for a prefix of more than 2 characters or more
// than 15 cards (when packed).
Header loader_header(BYTE group = 1, const std::string& prefix = "t1", const Bytes& cards = {4});

// An operation code header: NAC, OPCODE_VER, in `file_typ` (FILE_TYP_RECORDS
// or FILE_TYP_IMAGE), of `group`, with `prefix` and `cards`.
Header opcode_header(BYTE group = 1, BYTE file_typ = FILE_TYP_RECORDS, const std::string& prefix = "st",
                     const Bytes& cards = {4});

// A generated image, as named data.
struct Image {
    Fill pattern = Fill::Random;
    size_t size = 0;
    uint32_t seed = 1;
};
// fill(im.pattern, im.size, im.seed).
Bytes fill(const Image& im);

// What write_set writes: a loader and, but for groups 3 and 4, an operation
// code, both under the names cardup opens for the options of the set.
struct SetSpec {
    BYTE group = 1;
    std::string loader_prefix = "t1";
    Bytes loader_cards = {4};
    Image loader = {Fill::Random, 3000, 7};
    bool with_opcode = true;              // false: the loader alone
    BYTE opcode_form = FILE_TYP_RECORDS;  // or FILE_TYP_IMAGE, the block form
    std::string opcode_prefix = "st";
    Bytes opcode_cards = {4};
    BYTE opcode_group = 0;  // 0: the loader's group
    Image opcode = {Fill::Random, 20000, 11};
    unsigned rec_len = 32;  // record form: data bytes a record (1 to 255)
    uint32_t base = 0;      // record form: the image's first address
};

// What write_set wrote, and what a download of it leaves on the card.
struct Set {
    std::string loader_path;
    std::string opcode_path;  // empty without an operation code
    Bytes opcode_image;       // the operation code before it took the file's form
    // The card's flash after a successful download, from flash_base on: the
    // record form programs the records' data alone (the image at `base`);
    // the block form programs the blocks one after the other, the file's
    // trailer too, from 0.
    Bytes flash_expected;
    uint32_t flash_base = 0;
    // cardup's options naming the files: -vSD1.1.0 -nSD<prefix>, then
    // -vNA1.2.0 -nNA<prefix> with an operation code (no -d: the caller's).
    std::vector<std::string> options;
};

// Writes the set of `spec` into the folder `dir` (which must exist) and
// returns what it wrote. Throws Error when a header does not fit (see
// loader_header) or a file cannot be written.
Set write_set(const std::string& dir, const SetSpec& spec);

// ---- Records ---------------------------------------------------------------------

constexpr BYTE REC_DATA = 0, REC_EOF = 1, REC_EXT_SEGMENT = 2, REC_START_SEGMENT = 3,
               REC_EXT_LINEAR = 4, REC_START_LINEAR = 5;

// One record in raw form: count, address (high byte first), type, data.
Bytes record(BYTE type, uint16_t addr, const Bytes& data);
// The end-of-file record, 00 00 00 01.
Bytes eof_record();

// An image at `base` as raw records of `rec_len` data bytes (1 to 255),
// with extended linear address records where the upper 16 bits change,
// never crossing a 64 KiB boundary, ending with the end-of-file record.
Bytes image_to_records(const Bytes& image, uint32_t base = 0, unsigned rec_len = 16);

// The same as Intel HEX text (checksums, one record per line).
std::string image_to_ihex(const Bytes& image, uint32_t base = 0, unsigned rec_len = 16);

// Raw records back to text (each gets its checksum).
std::string records_to_ihex(const Bytes& records);

// Intel HEX text to raw records: every line's checksum checked, record
// types 0 to 5 with their lengths, ending at the end-of-file record.
// Throws Error with the line number and the reason.
Bytes ihex_to_records(const std::string& text);

// ---- Inspection -------------------------------------------------------------------

struct RecordWalk {
    bool ok = false;
    std::string reason;             // why not ok
    size_t count = 0;               // records walked
    size_t data_records = 0;
    bool any_data = false;
    uint32_t lo = 0, hi = 0;        // address range of the data, inclusive
    bool ends_with_eof = false;
};

// Walks raw records over exactly n bytes, applying extended segment and
// linear address records to the addresses of data records.
RecordWalk walk_records(const uint8_t* p, size_t n);

struct Inspection {
    bool ok = false;
    std::string reason;                 // the first problem found
    std::vector<std::string> problems;  // all of them
    size_t size = 0;
    bool have_header = false;
    tFileHdr hdr{};
    bool data_complete = false;         // byte_cnt + 2 bytes behind the header
    bool crc_ok = false;
    WORD trailer_word = 0;
    size_t behind_trailer = 0;          // bytes after the trailer (cardup reads none)
    std::optional<RecordWalk> walk;     // for file type 2
};

Inspection inspect(const Bytes& file);

// The text `cardfw info` prints for one file.
std::string describe(const Inspection& in, const std::string& name);

// ---- Command line -------------------------------------------------------------------

// The whole tool: returns the exit status.
int cli_main(int argc, char** argv);

}  // namespace cardfw
