// The fixtures: the loader and operation code headers and the whole set of
// a download, with what the card's flash holds after it.
#include "cardfw/cardfw.h"

#include "ui/pcui.h"

#include <cstring>

namespace cardfw {

namespace {

// to_string takes the BYTE as an integer, so {1, 1, 0} gives "1.1.0" and not characters.
std::string version_text(const BYTE ver[3]) {
    return std::to_string(ver[0]) + "." + std::to_string(ver[1]) + "." + std::to_string(ver[2]);
}

// Works on a copy, because a C array cannot be assigned and needs memcpy.
Header with_version(Header h, const BYTE ver[3]) {
    memcpy(h.ver, ver, 3);
    return h;
}

}  // namespace

Bytes fill(const Image& im) { return fill(im.pattern, im.size, im.seed); }

Header loader_header(BYTE group, const std::string& prefix, const Bytes& cards) {
    Header h;
    h.sw_typ = SW_SDL;
    h.file_typ = FILE_TYP_IMAGE;
    h.prefix = prefix;
    h.group_id = group;
    h.cards = cards;
    return with_version(h, LOADER_VER);
}

Header opcode_header(BYTE group, BYTE file_typ, const std::string& prefix, const Bytes& cards) {
    Header h = loader_header(group, prefix, cards);
    h.sw_typ = SW_NAC;
    h.file_typ = file_typ;
    return with_version(h, OPCODE_VER);
}

Set write_set(const std::string& dir, const SetSpec& spec) {
    Set set;
    set.loader_path =
        write_to_dir(dir, loader_header(spec.group, spec.loader_prefix, spec.loader_cards), fill(spec.loader));
    set.options = {"-vSD" + version_text(LOADER_VER), "-nSD" + spec.loader_prefix};
    // Everything about the operation code stays empty here, flash_expected included, and options
    // names the loader alone.
    if (!spec.with_opcode) return set;

    const bool records = spec.opcode_form == FILE_TYP_RECORDS;
    // A nonzero opcode_group lets the two headers carry different groups.
    const Header h = opcode_header(spec.opcode_group ? spec.opcode_group : spec.group, spec.opcode_form,
                                   spec.opcode_prefix, spec.opcode_cards);
    set.opcode_image = fill(spec.opcode);
    // Only the file gets the record form. opcode_image stays binary, because the expected flash is
    // built from it.
    set.opcode_path =
        write_to_dir(dir, h, records ? image_to_records(set.opcode_image, spec.base, spec.rec_len) : set.opcode_image);
    set.flash_expected = set.opcode_image;
    if (records) {
        set.flash_base = spec.base;
    } else {
        // In block form the trailer is programmed like data, so an image of 20000 bytes leaves
        // 20002 in the flash.
        const Bytes t = trailer(set.opcode_image);
        set.flash_expected.insert(set.flash_expected.end(), t.begin(), t.end());
    }
    set.options.insert(set.options.end(), {"-vNA" + version_text(OPCODE_VER), "-nNA" + spec.opcode_prefix});
    return set;
}

}  // namespace cardfw
