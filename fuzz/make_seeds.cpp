// Writes the seed corpus of the frame, item and command-line targets: the frames of the
// link protocol's worked example, the answers that a card gives in a
// download (trigger answer, status, work space query), and their items;
// and of the file targets: firmware files built with cardfw's fixture
// headers, one for each row of run settings that fuzz_open_file tries and
// the deliberate faults, and the data behind the header of record files.
// Usage: make_seeds DIR  (writes DIR/frames, DIR/msg2dat, DIR/cmdline,
// DIR/open_file, DIR/records).
#include "harness.h"

#include "cardfw/cardfw.h"
#include "ui/pcui.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes item(uint16_t ind, Bytes data) {
    return cat({{uint8_t(ind), uint8_t(ind >> 8), uint8_t(data.size())}, data});
}

Bytes flag(uint16_t ind) { return {uint8_t(ind), uint8_t((ind | 0x8000) >> 8)}; }

Bytes msg(uint16_t ctl, const Bytes& info) { return cat({{uint8_t(ctl), uint8_t(ctl >> 8)}, info}); }

void put(const std::string& dir, const std::string& name, const Bytes& b) {
    std::filesystem::create_directories(dir);
    fuzz::write_file(dir + "/" + name, b.data(), b.size());
}

// ---- Firmware files ----------------------------------------------------------

using cardfw::Fill;
using cardfw::Header;

Header version(Header h, BYTE major, BYTE minor, BYTE rev) {
    h.ver[0] = major, h.ver[1] = minor, h.ver[2] = rev;
    return h;
}
Header software(Header h, BYTE sw_typ) {
    h.sw_typ = sw_typ;
    return h;
}
// A header of version 0: only the card type says what the file is for.
Header version_zero(Header h, BYTE card_typ) {
    h.hdr_version = 0;
    h.card_typ = card_typ;
    return h;
}
Bytes records(Fill pattern, size_t size, unsigned rec_len) {
    return cardfw::image_to_records(cardfw::fill(pattern, size), 0, rec_len);
}

enum class Fault { none, bad_crc, truncated, huge_count };

struct FileSeed {
    const char* name;
    Header header;
    Bytes data;
    Fault fault;
    bool records_seed = false;  // the record reader's seed too, whole
};

Bytes file_of(const FileSeed& s) {
    Header h = s.header;
    if (s.fault == Fault::huge_count) h.byte_cnt = 0xFFFFFFFFu;
    Bytes file = cardfw::pack(h, s.data);
    if (s.fault == Fault::bad_crc) file.back() ^= 0x01;
    if (s.fault == Fault::truncated) file.resize(300);
    return file;
}

// The rows of fuzz_open_file (t1 loader, t1 records, qm NIC, nm version 0,
// st without operation code options, T1 NIC records), then the faults.
std::vector<FileSeed> file_seeds() {
    const Header sdl_t1 = cardfw::loader_header(1, "t1");
    const Bytes count600 = cardfw::fill(Fill::Count, 600);
    return {
        {"sdl_t1", sdl_t1, count600, Fault::none},
        {"nac_t1_records", cardfw::opcode_header(1, FILE_TYP_RECORDS, "t1", {4, 3}), records(Fill::Random, 1200, 16),
         Fault::none, true},
        {"nic_qm", software(version(cardfw::opcode_header(2, FILE_TYP_IMAGE, "qm", {6, 3, 4}), 2, 10, 99), SW_NIC),
         cardfw::fill(Fill::Ones, 300), Fault::none},
        {"nac_nm_v0", version_zero(version(cardfw::opcode_header(1, FILE_TYP_RECORDS, "nm"), 1, 1, 0), 3),
         records(Fill::Count, 700, 32), Fault::none},
        {"sdl_st_group3", version(cardfw::loader_header(3, "st", {1}), 0, 0, 0), cardfw::fill(Fill::Zero, 100),
         Fault::none},
        {"nic_T1_records", software(version(cardfw::opcode_header(4, FILE_TYP_RECORDS, "T1", {2}), 1, 1, 0), SW_NIC),
         records(Fill::Random, 900, 255), Fault::none, true},
        {"sdl_t1_v0", version_zero(sdl_t1, 0), cardfw::fill(Fill::Count, 64), Fault::none},
        {"bad_crc", sdl_t1, count600, Fault::bad_crc},
        {"truncated", sdl_t1, count600, Fault::truncated},
        {"huge_count", sdl_t1, count600, Fault::huge_count},
        {"card_gap", cardfw::loader_header(1, "t1", {3, 0, 6}), cardfw::fill(Fill::Count, 10), Fault::none},
        {"group5", cardfw::loader_header(5, "t1"), cardfw::fill(Fill::Count, 10), Fault::none},
    };
}

// The record reader starts where the header ends: its seeds are the data
// and trailer of record files, and the record files of the rows whole.
void put_file_seeds(const std::string& out) {
    for (const FileSeed& s : file_seeds()) {
        put(out + "/open_file", s.name, file_of(s));
        if (s.records_seed) put(out + "/records", s.name, file_of(s));
    }
    for (unsigned rec_len : {16, 124, 255, 1}) {
        const Bytes file =
            cardfw::pack(cardfw::opcode_header(1, FILE_TYP_RECORDS, "t1"), records(Fill::Random, 3000, rec_len));
        put(out + "/records", "rec_" + std::to_string(rec_len), Bytes(file.begin() + FILE_HDR_SIZE, file.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string out = argv[1];

    // The worked example, byte for byte: the framing of the oracles agrees.
    const Bytes example = {0x32, 0x32, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x80, 0xB0, 0x00, 0x9B, 0x60};
    fuzz::check(fuzz::frame_bytes(0, 0, msg(0x8003, {0xB0, 0x00})) == example, "framing of the worked example");

    const Bytes trigger_info = cat({flag(507), item(505, {4}), item(504, {0x00, 0x02}), item(503, {1, 1, 0}),
                                    item(132, {1})});
    const Bytes status_ok = item(70, {0, 0});
    const Bytes status_68 = item(70, {68, 0});
    const Bytes query_info = item(506, {0x40, 0x00});
    const std::vector<std::pair<std::string, Bytes>> answers = {
        {"trigger", msg(0x4003, trigger_info)},     {"status_cmd", msg(0x4003, status_ok)},
        {"status_data", msg(0x400E, status_ok)},    {"status_68", msg(0x400E, status_68)},
        {"query", msg(0x4000, query_info)},         {"exec_flag", msg(0x4003, flag(70))},
        {"request_seq1", msg(0xC003, trigger_info)}, {"request_seq0", msg(0x8003, {0xB0, 0x00})},
        {"response_no_seq", msg(0x0003, status_ok)}, {"ctl_only", msg(0x4003, {})},
        {"full", msg(0x400E, Bytes(512, 0x5A))},
    };

    // Frame target, raw mode (0x00) and with RESET_SEQ (0x02): one frame each,
    // a whole download's answers in a row, and a frame behind noise.
    Bytes all = {0x00};
    for (const auto& [name, m] : answers) {
        Bytes f = fuzz::frame_bytes(0, 0, m);
        put(out + "/frames", "raw_" + name, cat({{0x00}, f}));
        put(out + "/frames", "reset_" + name, cat({{0x02}, f}));
        if (all.size() + f.size() < 4000) all = cat({all, f});
    }
    put(out + "/frames", "raw_download", all);
    Bytes traced = all;
    traced[0] = 0x08;
    put(out + "/frames", "traced_download", traced);
    put(out + "/frames", "raw_noise", cat({{0x00, 0x55, 0x32, 0x41, 0x32, 0x32, 0x32, 0x02}, example}));
    put(out + "/frames", "raw_example", cat({{0x00}, example}));

    // Frame target, described mode (0x01): noise records and frame records.
    Bytes described = {0x01, 0x83, 0x10, 0x20, 0x30, 0x40};
    for (const auto& [name, m] : answers) {
        size_t info = m.size() - 2;
        if (info >= 64) continue;
        described = cat({described, {uint8_t(info)}, m, {0x81, 0x55, 0xAA}});
    }
    put(out + "/frames", "described_download", described);
    // With a saved response (0x05): a request that repeats the last one is
    // answered with it again; a new one invalidates it.
    put(out + "/frames", "described_repeat",
        cat({{0x05}, {2}, msg(0x8003, {0xB0, 0x00}), {2}, msg(0xC003, {0xB0, 0x00}), {2}, msg(0xC003, {0xB0, 0x00})}));
    put(out + "/frames", "raw_repeat", cat({{0x04}, fuzz::frame_bytes(1, 2, msg(0x8003, {0xB0, 0x00}))}));

    // Item target: indicator, destination size, information.
    auto seed = [&](const std::string& name, uint16_t ind, uint8_t bufsz, const Bytes& info) {
        put(out + "/msg2dat", name, cat({{uint8_t(ind), uint8_t(ind >> 8), bufsz}, info}));
    };
    const Bytes example_items = {0xFB, 0x81, 0x46, 0x00, 0x02, 0x00, 0x00, 0xF9, 0x01, 0x01, 0x03};
    seed("card_id", 505, 1, example_items);
    seed("trigger_flag", 507, 1, example_items);
    seed("absent", 506, 4, example_items);
    for (uint16_t ind : {505, 504, 503, 132, 507}) seed("trigger_" + std::to_string(ind), ind, 4, trigger_info);
    seed("status", 70, 2, status_68);
    seed("query", 506, 4, query_info);
    seed("zero_length", 70, 2, item(70, {}));
    seed("too_long", 70, 2, item(70, {1, 2, 3}));
    seed("past_end", 70, 2, {0x46, 0x00, 0x05, 0x01});

    // Command-line target: arguments separated by zero bytes.
    auto args = [&](const std::string& name, std::initializer_list<std::string> list) {
        Bytes b;
        for (const std::string& a : list) {
            if (!b.empty()) b.push_back(0);
            b.insert(b.end(), a.begin(), a.end());
        }
        put(out + "/cmdline", name, b);
    };
    args("group1", {"-p1", "-r57600", "-vSD1.1.0", "-nSDab", "-vNA1.2.0", "-nNAab"});
    args("device_dir", {"-p/dev/pts/7", "-r38400", "-vSD1.1.0", "-nSDt1", "-vNI2.10.99", "-nNIst", "-d/tmp/fw"});
    args("host", {"--trace=/tmp/t.log", "-p2", "-R9600", "-VSD01.02.03", "-NSDqm", "-ignoreCardID"});
    args("result", {"-p1", "--result=/tmp/r.jsonl", "-r38400", "-vSD1.1.0", "-nSDab", "--result="});
    args("help", {"--help"});
    args("bad", {"-p5", "-r57601", "-vXX1.1", "-nSD", "-c", "-iGnoreCardID", "x"});

    put_file_seeds(out);
    return 0;
}
