// Building firmware files: header, data, CRC trailer, and the cardup name.
#include "cardfw/cardfw.h"

#include "crc/pccrc.h"
#include "platform/platform.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace cardfw {

// Makes n bytes of test data. Count wraps after 255, so byte 256 is 0 again.
Bytes fill(Fill pattern, size_t n, uint32_t seed) {
    Bytes out(n);
    // A state of 0 would stay 0 through every shift and XOR, so seed 0 is replaced by 1 and gives
    // the same bytes as seed 1.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < n; i++) {
        switch (pattern) {
        case Fill::Zero: out[i] = 0x00; break;
        case Fill::Ones: out[i] = 0xFF; break;
        case Fill::Count: out[i] = uint8_t(i); break;
        case Fill::Random:
            // xorshift32: the same bytes for the same seed on every host.
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            // Takes the top byte of the state. Seed 1 turns into 0x00042021 in the first round, so
            // its first byte is 0x00.
            out[i] = uint8_t(x >> 24);
            break;
        }
    }
    return out;
}

Fill parse_fill(const std::string& name) {
    if (name == "zero") return Fill::Zero;
    if (name == "ff") return Fill::Ones;
    if (name == "count") return Fill::Count;
    if (name == "random") return Fill::Random;
    throw Error("unknown fill pattern \"" + name + "\" (zero, ff, count, random)");
}

// Checks only the lengths that the copies below depend on. Field values go in as given, even
// invalid ones, which allows headers that inspect will report.
tFileHdr make_header(const Header& h, uint32_t byte_cnt) {
    if (h.prefix.size() > 2) throw Error("a prefix has at most 2 characters");
    if (h.cards.size() > 15) throw Error("a card list has at most 15 entries");
    tFileHdr hdr;
    // Clearing first leaves unused prefix characters and card list entries at 0, and everything
    // past the early return for version 0.
    memset(&hdr, 0, sizeof hdr);
    memcpy(hdr.marker, h.marker, 3);
    // A count set in Header overrides the real data size, so the header can claim more or less
    // than the file holds.
    hdr.byte_cnt = h.byte_cnt.value_or(byte_cnt);
    memcpy(hdr.sw_ver, h.ver, 3);
    hdr.sw_typ = h.sw_typ;
    hdr.file_typ = h.file_typ;
    hdr.hdr_version = h.hdr_version;
    if (h.hdr_version == 0) {
        // Nothing from offset 14 on is read in a header of version 0.
        hdr.card_typ = h.card_typ;
        return hdr;
    }
    hdr.group_id = h.group_id;
    memcpy(hdr.file_prefix, h.prefix.data(), h.prefix.size());
    memcpy(hdr.card_list, h.cards.data(), h.cards.size());
    return hdr;
}

Bytes header_bytes(const Header& h, uint32_t byte_cnt) {
    const tFileHdr hdr = make_header(h, byte_cnt);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&hdr);
    Bytes out(p, p + sizeof hdr);
    // The layout is little-endian on disk whatever the host.
    for (int i = 0; i < 4; i++) out[3 + i] = uint8_t(hdr.byte_cnt >> (8 * i));
    return out;
}

// Complements the CRC and stores it low byte first; this makes the check in inspect end at
// CRC_RESIDUE. It covers the data only, so changing a header field does not alter it.
Bytes trailer(const Bytes& data) {
    const WORD crc = WORD(CRCGENN(CRC_START, data.data(), DWORD(data.size())) ^ 0xFFFF);
    return {uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
}

Bytes pack(const Header& h, const Bytes& data) {
    // Leaves room for the 2 trailer bytes: data plus trailer then still fits a 32-bit length.
    if (data.size() > 0xFFFFFFFDu) throw Error("data too large for a firmware file");
    Bytes out = header_bytes(h, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    const Bytes t = trailer(data);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

std::string cardup_name(const std::string& dir, const std::string& prefix,
                        const BYTE ver[3], BYTE sw_typ) {
    std::vector<char> name(dir.size() + prefix.size() + 64);
    if (fw_file_name(name.data(), name.size(), dir.c_str(), prefix.c_str(), ver, sw_typ) != 0)
        throw Error("no firmware file name for software type " + std::to_string(sw_typ));
    // Converts up to the first NUL, which drops the unused rest of the buffer.
    return name.data();
}

std::string cardup_name(const std::string& dir, const Header& h) {
    return cardup_name(dir, h.prefix, h.ver, h.sw_typ);
}

// The name is formed and the contents are packed before write_file opens anything, so an error in
// either leaves an existing file as it was.
std::string write_to_dir(const std::string& dir, const Header& h, const Bytes& data) {
    const std::string path = cardup_name(dir, h);
    write_file(path, pack(h, data));
    return path;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so the test after it also catches errors that appear only then,
    // such as a full disk.
    f.close();
    if (!f) throw Error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error("cannot open " + path);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. An empty file gives empty Bytes.
    Bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) throw Error("cannot read " + path);
    return out;
}

}  // namespace cardfw
