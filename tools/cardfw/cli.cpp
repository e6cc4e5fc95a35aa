// The cardfw command line: pack, set, info, ihex, name.
#include "cardfw/cardfw.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace cardfw {

namespace {

// The defaults quoted here are plain text. The ones in force are in the get() calls further down
// and, for the prefixes of `set`, in SetSpec, so a change there has to be repeated here.
const char* const USAGE =
    "Usage:\n"
    "  cardfw pack [options] [INPUT]     write a firmware file, print its path\n"
    "  cardfw set [options]              write a loader and an operation code, print cardup's options\n"
    "  cardfw info FILE...               show and check firmware files\n"
    "  cardfw ihex [options] [INPUT.bin] binary (or --fill image) to Intel HEX text\n"
    "  cardfw name --sw-type=T --version=M.m.r --prefix=XX [--dir=DIR]\n"
    "\n"
    "pack options:\n"
    "  --sw-type=SDL|NAC|NIC        software type (required)\n"
    "  --file-type=image|records    default image; records reads INPUT as Intel HEX\n"
    "  --input=bin                  with records: INPUT is a binary to convert\n"
    "  --version=M.m.r              each part 0 to 99 (required)\n"
    "  --prefix=XX                  1 or 2 characters: file name and header (required)\n"
    "  --group=N --cards=A,B,...    header version 1 (required there)\n"
    "  --hdr-version=N              default 1; 0 with --card-type=T1|QM|NM|N\n"
    "  --fill=zero|ff|count|random --size=N [--seed=N]   generated image instead of INPUT\n"
    "  --rec-len=N --base=ADDR      records made from a binary (default 16, 0)\n"
    "  --dir=DIR | --out=PATH       where (default: DIR . under the cardup name)\n"
    "  --byte-cnt=N --marker=HHHHHH --bad-crc --truncate=N   deliberate faults\n"
    "\n"
    "set options (the loader 1.1.0, the operation code 1.2.0 of the same group):\n"
    "  --group=N                    1 to 4 (default 1); groups 3 and 4 get the loader alone\n"
    "  --loader-size=N --opcode-size=N   random images (default 3000, 20000)\n"
    "  --form=records|image         the operation code's form (default: records in group 1)\n"
    "  --rec-len=N --base=ADDR      records (default 32, 0)\n"
    "  --loader-prefix=XX --opcode-prefix=XX   default t1, st\n"
    "  --dir=DIR                    where (default .)\n"
    "  --flash-out=PATH             what the card's flash holds after the download\n";

// The command line split up: options by name without the leading dashes, and the rest in order in
// pos. An option given twice keeps its last value. A bare flag such as --bad-crc is stored with an
// empty string, so has() and not the value tells whether it was given.
struct Args {
    std::map<std::string, std::string> opt;
    std::vector<std::string> pos;
    bool has(const std::string& k) const { return opt.count(k) != 0; }
    // The default stands in only for an absent option: "--dir=" yields the empty string, not the
    // default.
    std::string get(const std::string& k, const std::string& dflt = "") const {
        auto it = opt.find(k);
        return it == opt.end() ? dflt : it->second;
    }
    // Tests presence alone. "--prefix=" passes with an empty value, so a caller that needs content
    // has to check for it, as header_from does.
    std::string need(const std::string& k) const {
        if (!has(k)) throw Error("--" + k + " is required");
        return get(k);
    }
};

Args parse_args(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; i++) {
        const std::string s = argv[i];
        // rfind with position 0 can match only at the start, which makes it a prefix test. An
        // argument with a single dash therefore counts as positional.
        if (s.rfind("--", 0) != 0) { a.pos.push_back(s); continue; }
        // Only the first '=' separates name and value: "--out=a=b" gives the name "out" and the
        // value "a=b".
        const size_t eq = s.find('=');
        if (eq == std::string::npos) a.opt[s.substr(2)] = "";
        else a.opt[s.substr(2, eq - 2)] = s.substr(eq + 1);
    }
    return a;
}

// Parses an unsigned number from 0 to max, or throws with the option's name. Base 0 lets strtoull
// read the C forms, so "0x10" is 16 and "010" is 8.
uint64_t number(const std::string& what, const std::string& s, uint64_t max) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long v = strtoull(s.c_str(), &end, 0);
    // An empty string would otherwise parse as 0, and strtoull accepts a minus sign and wraps the
    // value. *end catches text after the digits, as in "12k".
    if (s.empty() || *end != '\0' || errno != 0 || v > max || s[0] == '-')
        throw Error("--" + what + ": \"" + s + "\" is not a number 0 to " + std::to_string(max));
    return v;
}

BYTE sw_type(const std::string& s) {
    if (s == "NAC" || s == "nac" || s == "0") return 0;
    if (s == "NIC" || s == "nic" || s == "1") return 1;
    if (s == "SDL" || s == "sdl" || s == "2") return 2;
    throw Error("--sw-type: \"" + s + "\" is not SDL, NAC or NIC");
}

BYTE file_type(const std::string& s) {
    if (s == "image" || s == "1") return FILE_TYP_IMAGE;
    if (s == "records" || s == "2") return FILE_TYP_RECORDS;
    throw Error("--file-type: \"" + s + "\" is not image or records");
}

BYTE card_type(const std::string& s) {
    if (s == "T1" || s == "t1") return 0;
    if (s == "QM" || s == "qm") return 1;
    if (s == "NM" || s == "nm") return 3;
    // Other types can be given by number, for example 2, which has no name here.
    return BYTE(number("card-type", s, 255));
}

void version(const std::string& s, BYTE out[3]) {
    unsigned v[3];
    char tail;
    // The extra %c detects trailing text: "1.2.3" converts three fields, "1.2.3x" four and "1.2"
    // two, and only three is accepted. The count is tested first, so v is not read before all its
    // parts are set.
    if (sscanf(s.c_str(), "%u.%u.%u%c", &v[0], &v[1], &v[2], &tail) != 3 || v[0] > 99 || v[1] > 99 ||
        v[2] > 99)
        throw Error("--version: \"" + s + "\" is not M.m.r with parts 0 to 99");
    for (int i = 0; i < 3; i++) out[i] = BYTE(v[i]);
}

// Splits at commas, so "4,0,7" becomes {4, 0, 7}. An empty entry in the middle, as in "4,,7",
// fails in number(). A trailing comma adds no entry, and an empty string gives an empty list.
Bytes card_list(const std::string& s) {
    Bytes out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        out.push_back(BYTE(number("cards", s.substr(pos, comma - pos), 255)));
        pos = comma + 1;
    }
    if (out.size() > 15) throw Error("--cards: at most 15 entries");
    return out;
}

void marker(const std::string& s, BYTE out[3]) {
    if (s.size() != 6) throw Error("--marker: six hex digits");
    // Each pair of digits gets its own "0x", so "0A1B2C" becomes 0x0A, 0x1B, 0x2C. Without it
    // number() would take "0A" for octal and stop at the letter.
    for (int i = 0; i < 3; i++) out[i] = BYTE(number("marker", "0x" + s.substr(2 * i, 2), 255));
}

// The generated image of --fill, or the INPUT file as it stands.
Bytes input_bytes(const Args& a) {
    if (a.has("fill")) {
        if (!a.pos.empty()) throw Error("give either INPUT or --fill, not both");
        return fill(parse_fill(a.get("fill")), size_t(number("size", a.need("size"), 0x7FFFFFFF)),
                    uint32_t(number("seed", a.get("seed", "1"), 0xFFFFFFFFu)));
    }
    if (a.pos.size() != 1) throw Error("give one INPUT file or --fill=PATTERN --size=N");
    return read_file(a.pos[0]);
}

// Shared by pack and ihex, so --rec-len and --base mean the same in both. The upper limits are
// those of the record format: the count is one byte and a full address has 32 bits.
Bytes records_of_image(const Args& a, const Bytes& image) {
    const unsigned rec_len = unsigned(number("rec-len", a.get("rec-len", "16"), 255));
    const uint32_t base = uint32_t(number("base", a.get("base", "0"), 0xFFFFFFFFu));
    return image_to_records(image, base, rec_len);
}

// The image or the records the file will carry.
Bytes source_data(const Args& a, BYTE file_typ) {
    const Bytes input = input_bytes(a);
    if (file_typ != FILE_TYP_RECORDS) return input;
    // A generated image is binary by nature, so --fill with records converts it whether or not
    // --input=bin is given. Without either, INPUT has to be Intel HEX text.
    if (a.has("fill") || a.get("input") == "bin") return records_of_image(a, input);
    if (a.has("input") && a.get("input") != "hex") throw Error("--input: bin or hex");
    return ihex_to_records(std::string(input.begin(), input.end()));
}

// Each command calls this before it reads its options, so that a misspelled name stops the run
// instead of silently leaving a default in force.
void only(const Args& a, const std::vector<std::string>& allowed) {
    for (const auto& [k, v] : a.opt) {
        bool known = false;
        for (const std::string& name : allowed) known = known || name == k;
        if (!known) throw Error("unknown option --" + k);
    }
}

Header header_from(const Args& a) {
    Header h;
    h.sw_typ = sw_type(a.need("sw-type"));
    h.file_typ = file_type(a.get("file-type", "image"));
    version(a.need("version"), h.ver);
    h.prefix = a.need("prefix");
    if (h.prefix.empty() || h.prefix.size() > 2) throw Error("--prefix: 1 or 2 characters");
    h.hdr_version = BYTE(number("hdr-version", a.get("hdr-version", "1"), 255));
    // A version 0 header asks for the card type alone. --group and --cards are accepted with it
    // but not read, and the fields keep their defaults. With any other version both are required.
    if (h.hdr_version == 0) {
        h.card_typ = card_type(a.need("card-type"));
    } else {
        h.group_id = BYTE(number("group", a.need("group"), 255));
        h.cards = card_list(a.need("cards"));
    }
    if (a.has("marker")) marker(a.get("marker"), h.marker);
    if (a.has("byte-cnt")) h.byte_cnt = uint32_t(number("byte-cnt", a.get("byte-cnt"), 0xFFFFFFFFu));
    return h;
}

int cmd_pack(const Args& a) {
    only(a, {"sw-type", "file-type", "input", "version", "prefix", "group", "cards", "hdr-version",
             "card-type", "fill", "size", "seed", "rec-len", "base", "dir", "out", "byte-cnt", "marker",
             "bad-crc", "truncate"});
    const Header h = header_from(a);
    Bytes file = pack(h, source_data(a, h.file_typ));
    // The last byte belongs to the trailer, so the data stay intact and only the stored CRC is off
    // by one bit.
    if (a.has("bad-crc")) file.back() ^= 0x01;
    if (a.has("truncate")) {
        // The file's own size is the upper limit, because resize() would pad a longer file with
        // zeros. The cut comes after --bad-crc and can remove the altered byte again.
        const size_t n = size_t(number("truncate", a.get("truncate"), file.size()));
        file.resize(n);
    }
    // --out replaces the whole path, so --dir has no effect beside it.
    const std::string path = a.has("out") ? a.get("out") : cardup_name(a.get("dir", "."), h);
    write_file(path, file);
    printf("%s\n", path.c_str());
    return 0;
}

// The operation code's form of `set`: records in group 1 unless told.
BYTE set_form(const Args& a, BYTE group) {
    const std::string form = a.get("form", group == 1 ? "records" : "image");
    if (form == "records") return FILE_TYP_RECORDS;
    if (form == "image") return FILE_TYP_IMAGE;
    throw Error("--form: \"" + form + "\" is not records or image");
}

int cmd_set(const Args& a) {
    only(a, {"group", "loader-size", "opcode-size", "form", "rec-len", "base", "loader-prefix", "opcode-prefix", "dir",
             "flash-out"});
    if (!a.pos.empty()) throw Error("set takes no INPUT");
    SetSpec s;
    // number() has no lower limit, hence the separate test for 0 below.
    s.group = BYTE(number("group", a.get("group", "1"), 4));
    if (s.group == 0) throw Error("--group: 1 to 4");
    s.loader.size = size_t(number("loader-size", a.get("loader-size", "3000"), 0x7FFFFFFF));
    s.with_opcode = s.group <= 2;
    // --form is checked even for groups 3 and 4, where no operation code is written.
    s.opcode_form = set_form(a, s.group);
    s.opcode.size = size_t(number("opcode-size", a.get("opcode-size", "20000"), 0x7FFFFFFF));
    s.rec_len = unsigned(number("rec-len", a.get("rec-len", "32"), 255));
    s.base = uint32_t(number("base", a.get("base", "0"), 0xFFFFFFFFu));
    s.loader_prefix = a.get("loader-prefix", s.loader_prefix);
    s.opcode_prefix = a.get("opcode-prefix", s.opcode_prefix);
    // Checked before write_set, so a bad prefix is refused before the first file is written.
    for (const std::string& p : {s.loader_prefix, s.opcode_prefix})
        if (p.empty() || p.size() > 2) throw Error("a prefix has 1 or 2 characters");
    const Set set = write_set(a.get("dir", "."), s);
    // Groups 3 and 4 have no operation code, so flash_expected is empty and this writes an empty
    // file.
    if (a.has("flash-out")) write_file(a.get("flash-out"), set.flash_expected);
    std::string line;
    for (const std::string& o : set.options) line += (line.empty() ? "" : " ") + o;
    printf("%s\n", line.c_str());
    return 0;
}

// The status is 1 as soon as one file fails, but the remaining files are still shown. A file that
// cannot be read is reported in the same listing on stdout and does not end the loop.
int cmd_info(const Args& a) {
    only(a, {});
    if (a.pos.empty()) throw Error("info needs at least one FILE");
    int status = 0;
    for (const std::string& name : a.pos) {
        Inspection in;
        try {
            in = inspect(read_file(name));
        } catch (const Error& e) {
            printf("%s:\n  FAIL: %s\n", name.c_str(), e.what());
            status = 1;
            continue;
        }
        fputs(describe(in, name).c_str(), stdout);
        if (!in.ok) status = 1;
    }
    return status;
}

int cmd_ihex(const Args& a) {
    only(a, {"fill", "size", "seed", "rec-len", "base", "out"});
    // The image goes through the same raw records that pack would store and is only then turned
    // into text, so checksums are added in one place.
    const std::string text = records_to_ihex(records_of_image(a, input_bytes(a)));
    if (a.has("out")) write_text(a.get("out"), text);
    else fputs(text.c_str(), stdout);
    return 0;
}

int cmd_name(const Args& a) {
    only(a, {"sw-type", "version", "prefix", "dir"});
    BYTE ver[3];
    version(a.need("version"), ver);
    printf("%s\n", cardup_name(a.get("dir", "."), a.need("prefix"), ver, sw_type(a.need("sw-type"))).c_str());
    return 0;
}

}  // namespace

// Exit status: 0 for success, 1 when a command throws or info finds a bad file, 2 for a missing or
// unknown command. Help that was asked for goes to stdout; the usage shown for a missing command
// goes to stderr.
int cli_main(int argc, char** argv) {
    // argc is tested first, because argv[1] is no usable string without a command.
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    try {
        Args a = parse_args(argc, argv, 2);
        if (cmd == "pack") return cmd_pack(a);
        if (cmd == "set") return cmd_set(a);
        if (cmd == "info") return cmd_info(a);
        if (cmd == "ihex") return cmd_ihex(a);
        if (cmd == "name") return cmd_name(a);
        fprintf(stderr, "cardfw: unknown command \"%s\"\n%s", cmd.c_str(), USAGE);
        return 2;
    } catch (const std::exception& e) {
        fprintf(stderr, "cardfw: %s\n", e.what());
        return 1;
    }
}

}  // namespace cardfw
