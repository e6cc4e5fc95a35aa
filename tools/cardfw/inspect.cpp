// Inspecting firmware files: header, trailer CRC, and the record walk.
#include "cardfw/cardfw.h"

#include "crc/pccrc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cardfw {

namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check
// arguments against the format. Results longer than 511 characters are cut.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Sizes go out as unsigned long long: every C runtime formats that alike.
unsigned long long ull(uint64_t v) {
    return v;
}

const char* sw_typ_text(BYTE t) {
    switch (t) {
    case 0: return "NAC operation code, .NAC";
    case 1: return "NIC operation code, .NIC";
    case 2: return "SDL loader, .SDL";
    default: return "unknown";
    }
}

const char* file_typ_text(BYTE t) {
    switch (t) {
    case 1: return "program image";
    case 2: return "hex-record image";
    default: return "unknown";
    }
}

const char* card_typ_text(BYTE t) {
    switch (t) {
    case 0: return "T1";
    case 1: return "QM";
    case 3: return "NM";
    default: return "no card type";
    }
}

// A two-character prefix fills the field and has no terminating NUL, so the loop is bounded by 2
// as well as by NUL. Bytes outside printable ASCII appear as escapes, 0xE9 as \xE9.
std::string quoted_prefix(const char p[2]) {
    std::string s = "\"";
    for (int i = 0; i < 2 && p[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        s += (c >= 0x20 && c < 0x7F) ? std::string(1, char(c)) : fmt("\\x%02X", c);
    }
    return s + "\"";
}

// Header fields that cardup would refuse whatever the command line says.
void check_fields(const tFileHdr& h, std::vector<std::string>& problems) {
    if (h.sw_typ > 2) problems.push_back(fmt("unknown software type %u", h.sw_typ));
    if (h.file_typ != 1 && h.file_typ != 2) problems.push_back(fmt("unknown file type %u", h.file_typ));
    for (int i = 0; i < 3; i++)
        if (h.sw_ver[i] > 99) problems.push_back(fmt("version part %u above 99", h.sw_ver[i]));
    // A version 0 header takes its group from the card type, so only that has to be valid; the
    // group and card list fields are not looked at.
    if (h.hdr_version == 0) {
        BYTE group = 0, card = 0;
        if (!card_type_group(h.card_typ, &group, &card))
            problems.push_back(fmt("invalid card type %u", h.card_typ));
        return;
    }
    if (h.group_id == 0 || h.group_id > 4) problems.push_back(fmt("invalid group %u", h.group_id));
    if (!card_list_valid(h.card_list)) problems.push_back("invalid card list (empty or with a gap)");
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order: 45 23
// 01 00 gives 0x00012345.
uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Steps through raw records and gathers counts, the address range and the first structural error.
// On an error it returns at once without setting ok, and the counts cover the records before that
// point.
RecordWalk walk_records(const uint8_t* p, size_t n) {
    RecordWalk w;
    uint64_t base = 0;
    size_t i = 0;
    while (i < n) {
        // Being back in the loop after an end-of-file record means that bytes follow it. The flag
        // is cleared because that record was not the last one after all.
        if (w.ends_with_eof) {
            w.reason = fmt("records after the end-of-file record at data offset %llu", ull(i));
            w.ends_with_eof = false;
            return w;
        }
        const size_t len = size_t(p[i]) + 4;
        // Must precede the reads of address and type below, which would otherwise run past the
        // buffer on a cut-off record.
        if (i + len > n) {
            w.reason = fmt("bad record length at data offset %llu: %llu bytes, %llu left", ull(i), ull(len), ull(n - i));
            return w;
        }
        const BYTE count = p[i], type = p[i + 3];
        const uint32_t addr = uint32_t(p[i + 1]) << 8 | p[i + 2];
        if (type == REC_DATA && count > 0) {
            // The range is inclusive, hence the minus 1: base 0x10000, address 0x0100 and count 16
            // give 0x10100 to 0x1010F. Empty data records are kept out, as they have no last byte;
            // they still count in data_records.
            const uint64_t lo = base + addr, hi = lo + count - 1;
            // Until any_data is set, lo and hi hold no real address, so the first data record sets
            // both without comparing.
            if (!w.any_data || lo < w.lo) w.lo = uint32_t(lo);
            if (!w.any_data || hi > w.hi) w.hi = uint32_t(hi);
            w.any_data = true;
        }
        if (type == REC_DATA) w.data_records++;
        // Both address record types replace the base rather than add to it. A segment value of
        // 0x1000 is shifted by 4 and a linear value of 0x0001 by 16; each gives base 0x10000. The
        // count test keeps the two value bytes inside this record.
        if (type == REC_EXT_SEGMENT && count >= 2) base = uint64_t(p[i + 4] << 8 | p[i + 5]) << 4;
        if (type == REC_EXT_LINEAR && count >= 2) base = uint64_t(p[i + 4] << 8 | p[i + 5]) << 16;
        if (type == REC_EOF) w.ends_with_eof = true;
        w.count++;
        i += len;
    }
    // Empty input also ends here and is reported as having no end-of-file record.
    w.ok = w.ends_with_eof;
    if (!w.ok) w.reason = "no end-of-file record";
    return w;
}

// Collects every problem it can find instead of stopping at the first, so one run shows them all;
// reason repeats the first. Only a file too short for a header returns early, since nothing after
// that could be read.
Inspection inspect(const Bytes& file) {
    Inspection in;
    in.size = file.size();
    if (file.size() < FILE_HDR_SIZE) {
        in.reason = fmt("truncated header (%llu bytes)", ull(file.size()));
        in.problems.push_back(in.reason);
        return in;
    }
    in.have_header = true;
    memcpy(&in.hdr, file.data(), sizeof in.hdr);
    // Overwrites the copied field with an explicit little-endian read from offset 3, because
    // memcpy would leave it in the host's byte order.
    in.hdr.byte_cnt = load_le32(file.data() + 3);
    if (memcmp(in.hdr.marker, "\x01\x02\x03", 3) != 0)
        in.problems.push_back(fmt("wrong marker %02X %02X %02X", in.hdr.marker[0], in.hdr.marker[1],
                                  in.hdr.marker[2]));
    // The 2 is the CRC trailer. Adding in 64 bits keeps a claimed count of 0xFFFFFFFF from
    // wrapping to a small number and passing the test below. The subtraction cannot go negative
    // after the size check above.
    const uint64_t need = uint64_t(in.hdr.byte_cnt) + 2, have = file.size() - FILE_HDR_SIZE;
    if (have < need) {
        in.problems.push_back(fmt("truncated data: header claims %u data bytes + 2, file has %llu",
                                  in.hdr.byte_cnt, ull(have)));
    } else {
        in.data_complete = true;
        const uint8_t* data = file.data() + FILE_HDR_SIZE;
        in.trailer_word = WORD(data[in.hdr.byte_cnt] | data[in.hdr.byte_cnt + 1] << 8);
        // The CRC runs over data and trailer together. With the complemented CRC appended, as
        // trailer() in pack.cpp does, it ends at a fixed residue, so the stored word need not be
        // compared.
        in.crc_ok = CRCGENN(CRC_START, data, DWORD(need)) == CRC_RESIDUE;
        if (!in.crc_ok) in.problems.push_back("bad CRC");
        // Extra bytes are reported but are not a problem: they leave ok untouched.
        in.behind_trailer = size_t(have - need);
        // The walk covers byte_cnt bytes, without the trailer, which would otherwise be taken for
        // the start of another record.
        if (in.hdr.file_typ == FILE_TYP_RECORDS) {
            in.walk = walk_records(data, in.hdr.byte_cnt);
            if (!in.walk->ok) in.problems.push_back(in.walk->reason);
        }
    }
    // Runs for truncated data too, since the header fields are complete by then.
    check_fields(in.hdr, in.problems);
    in.ok = in.problems.empty();
    if (!in.ok) in.reason = in.problems.front();
    return in;
}

// Prints only the parts that inspect filled in: a short file gets its size and the failure, a
// truncated one also its header lines. The name is joined outside fmt, so its length is not
// limited by the buffer there.
std::string describe(const Inspection& in, const std::string& name) {
    std::string s = name + ":\n";
    s += fmt("  size:          %llu bytes\n", ull(in.size));
    if (in.have_header) {
        const tFileHdr& h = in.hdr;
        const bool v0 = h.hdr_version == 0;
        s += fmt("  marker:        %02X %02X %02X\n", h.marker[0], h.marker[1], h.marker[2]);
        s += fmt("  byte_cnt:      %u data bytes (+2 trailer)\n", h.byte_cnt);
        s += fmt("  card_typ:      %u (%s)%s\n", h.card_typ, card_typ_text(h.card_typ),
                 v0 ? "" : ", not read in this header version");
        s += fmt("  sw_ver:        %u.%u.%u\n", h.sw_ver[0], h.sw_ver[1], h.sw_ver[2]);
        s += fmt("  sw_typ:        %u (%s)\n", h.sw_typ, sw_typ_text(h.sw_typ));
        s += fmt("  file_typ:      %u (%s)\n", h.file_typ, file_typ_text(h.file_typ));
        s += fmt("  hdr_version:   %u%s\n", h.hdr_version, v0 ? " (fields from offset 14 not read)" : "");
        // Version 0 headers still show the later fields, marked as not read, and the derived line
        // below gives the group and card that apply instead.
        const std::string note = v0 ? ", not read" : "";
        s += fmt("  group_id:      %u%s\n", h.group_id, note.c_str());
        s += fmt("  file_prefix:   %s%s\n", quoted_prefix(h.file_prefix).c_str(), note.c_str());
        std::string cards;
        for (BYTE c : h.card_list) cards += fmt(" %u", c);
        s += fmt("  card_list:    %s%s\n", cards.c_str(), note.c_str());
        BYTE group = 0, card = 0;
        if (v0 && card_type_group(h.card_typ, &group, &card))
            s += fmt("  derived:       group %u, accepted card %u (from the card type)\n", group, card);
    }
    if (in.data_complete) {
        // Shows the two bytes in file order, low byte first: a trailer_word of 0x1234 prints as 34
        // 12.
        s += fmt("  trailer CRC:   %02X %02X, %s\n", in.trailer_word & 0xFF, in.trailer_word >> 8,
                 in.crc_ok ? "holds" : "does not hold");
        s += fmt("  behind trailer: %llu bytes (not read by cardup)\n", ull(in.behind_trailer));
    }
    if (in.walk) {
        const RecordWalk& w = *in.walk;
        s += fmt("  records:       %llu (%llu data)", ull(w.count), ull(w.data_records));
        if (w.any_data) s += fmt(", addresses %08X-%08X", w.lo, w.hi);
        s += w.ends_with_eof ? ", last is the end-of-file record\n" : ", no end-of-file record last\n";
    }
    if (in.ok) s += "  result:        OK\n";
    for (const std::string& p : in.problems) s += "  FAIL: " + p + "\n";
    return s;
}

}  // namespace cardfw
