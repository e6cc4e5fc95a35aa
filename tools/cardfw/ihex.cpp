// Intel HEX: images to records, text to the raw record form and back.
#include "cardfw/cardfw.h"

#include <cstdio>

namespace cardfw {

// Builds the raw form that the rest of the tool passes around: count, address high byte, address
// low byte, type, then the data, with no checksum. Two data bytes at 0x1234 give 02 12 34, the
// type and the two bytes. The count is a single byte, hence the limit of 255.
Bytes record(BYTE type, uint16_t addr, const Bytes& data) {
    if (data.size() > 255) throw Error("a record holds at most 255 data bytes");
    Bytes r = {uint8_t(data.size()), uint8_t(addr >> 8), uint8_t(addr & 0xFF), type};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Bytes eof_record() {
    return record(REC_EOF, 0, {});
}

// Cuts the image into data records and closes with the end-of-file record. An empty image yields
// that last record alone.
Bytes image_to_records(const Bytes& image, uint32_t base, unsigned rec_len) {
    if (rec_len < 1 || rec_len > 255) throw Error("record length must be 1 to 255");
    // The sum is taken in 64 bits so that it cannot wrap: base 0xFFFFFFF0 takes 16 bytes, which
    // end exactly at the limit, but not 17.
    if (uint64_t(base) + image.size() > 0x100000000ull)
        throw Error("image runs past the 32-bit address space");
    Bytes out;
    uint32_t upper = 0;
    size_t off = 0;
    while (off < image.size()) {
        const uint32_t addr = base + uint32_t(off);
        // Data records carry only the low 16 address bits, so a change in the upper half must be
        // announced first. Readers start from an upper half of 0, as upper does here, so an image
        // below 0x10000 gets no address record.
        if ((addr >> 16) != upper) {
            upper = addr >> 16;
            const Bytes r = record(REC_EXT_LINEAR, 0, {uint8_t(upper >> 8), uint8_t(upper)});
            out.insert(out.end(), r.begin(), r.end());
        }
        size_t n = image.size() - off;
        if (n > rec_len) n = rec_len;
        // A record may not cross a 64 KiB boundary, because its address could not carry into the
        // upper half. With base 0x1FFF8, 16 bytes and rec_len 16, this gives 8 bytes at FFF8 under
        // upper half 1, then 8 bytes at 0000 under upper half 2.
        const size_t to_boundary = 0x10000 - (addr & 0xFFFF);
        if (n > to_boundary) n = to_boundary;
        const Bytes r = record(REC_DATA, uint16_t(addr), Bytes(image.begin() + off, image.begin() + off + n));
        out.insert(out.end(), r.begin(), r.end());
        off += n;
    }
    const Bytes e = eof_record();
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

std::string records_to_ihex(const Bytes& records) {
    std::string text;
    size_t i = 0;
    while (i < records.size()) {
        // The count byte covers the data only; the 4 adds count, address and type.
        const size_t len = size_t(records[i]) + 4;
        if (i + len > records.size())
            throw Error("bad record length at offset " + std::to_string(i));
        uint8_t sum = 0;
        text += ':';
        for (size_t k = 0; k < len; k++) {
            char hx[3];
            snprintf(hx, sizeof hx, "%02X", records[i + k]);
            text += hx;
            sum = uint8_t(sum + records[i + k]);
        }
        char cs[4];
        // The checksum is the two's complement of the sum, so a whole line adds up to 0 modulo
        // 256. For 00 00 00 01 the sum is 01 and the line becomes :00000001FF.
        snprintf(cs, sizeof cs, "%02X\n", uint8_t(-sum));
        text += cs;
        i += len;
    }
    return text;
}

std::string image_to_ihex(const Bytes& image, uint32_t base, unsigned rec_len) {
    return records_to_ihex(image_to_records(image, base, rec_len));
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

[[noreturn]] void bad_line(size_t line, const std::string& why) {
    throw Error("Intel HEX line " + std::to_string(line) + ": " + why);
}

// One text record to its bytes, checksum byte included.
Bytes parse_line(const std::string& s, size_t line) {
    // Reading s[0] relies on the caller having skipped empty lines.
    if (s[0] != ':') bad_line(line, "does not begin with ':'");
    if ((s.size() - 1) % 2 != 0) bad_line(line, "odd number of hex digits");
    Bytes b;
    for (size_t i = 1; i + 1 < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) bad_line(line, "not a hex digit");
        b.push_back(uint8_t(hi * 16 + lo));
    }
    // Count, two address bytes, type and checksum make 5. This has to come before b[0] is read,
    // since a lone ':' leaves b empty.
    if (b.size() < 5) bad_line(line, "too short for a record");
    if (b.size() != size_t(b[0]) + 5)
        bad_line(line, "count " + std::to_string(b[0]) + " does not match the record's length");
    uint8_t sum = 0;
    for (uint8_t x : b) sum = uint8_t(sum + x);
    if (sum != 0) bad_line(line, "checksum mismatch");
    return b;
}

// Needs the output of parse_line, which guarantees that b[0] and b[3] exist. Data records may have
// any count, even 0.
void check_type(const Bytes& b, size_t line) {
    const BYTE type = b[3], count = b[0];
    switch (type) {
    case REC_DATA: return;
    case REC_EOF: if (count != 0) bad_line(line, "end-of-file record with data"); return;
    case REC_EXT_SEGMENT:
    case REC_EXT_LINEAR: if (count != 2) bad_line(line, "address record needs 2 data bytes"); return;
    case REC_START_SEGMENT:
    case REC_START_LINEAR: if (count != 4) bad_line(line, "start address record needs 4 data bytes"); return;
    default: bad_line(line, "unknown record type " + std::to_string(type));
    }
}

}  // namespace

Bytes ihex_to_records(const std::string& text) {
    Bytes out;
    size_t line = 0, pos = 0;
    bool ended = false;
    while (pos < text.size()) {
        // A last line without a newline runs to the end of the text; pos then lies past the end
        // and the loop stops.
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string s = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Counted before blank lines are skipped, so that error messages give the line as an
        // editor shows it. Blank lines are also accepted after the end-of-file record.
        line++;
        while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
        if (s.empty()) continue;
        if (ended) bad_line(line, "record after the end-of-file record");
        const Bytes b = parse_line(s, line);
        check_type(b, line);
        out.insert(out.end(), b.begin(), b.end() - 1);   // the raw form has no checksum byte
        if (b[3] == REC_EOF) ended = true;
    }
    if (!ended) throw Error("Intel HEX: no end-of-file record");
    return out;
}

}  // namespace cardfw
