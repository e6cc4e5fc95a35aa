// The diagnostics on standard error at the end of a run: one short line
// each, what failed and where, for the technician at the card.
#include "report/report.h"

#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "platform/platform.h"
#include "protocol/pccount.h"
#include "protocol/pcomapi.h"
#include "steps/cardupfn.h"
#include "ui/pcui.h"

#include <cstdio>
#include <cstring>

namespace {

// Which check a firmware file failed, by its code; the codes whose words
// need the header's values are built in check_text.
struct Check {
    int16_t code;
    const char* text;
};
const Check CHECKS[] = {
    {ERR_IO_OPEN, "cannot be opened"},
    {ERR_IO_CLOSE, "cannot be closed"},
    {ERR_IO_READ, "cannot be read to the end (shorter than its header or than the byte count the header gives)"},
    {ERR_IO_SEEK, "cannot be read again from its first data byte"},
    {ERR_IO_CHANGED, "changed after it was checked (replaced, rewritten or touched); it is not sent"},
    {ERR_FILE_INVALID_TYPE, "is no firmware file (its first bytes are not 01 02 03)"},
    {ERR_FILE_CRC, "fails its CRC check (data and trailer do not match)"},
};

const char* fixed_check(int16_t code) {
    for (const Check& c : CHECKS)
        if (c.code == code) return c.text;
    return nullptr;
}

void list_text(const BYTE* list, size_t n, char* out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < n && list[i] != 0; i++) {
        const int w = snprintf(out + used, size - used, "%s%u", used ? ", " : "", list[i]);
        if (w < 0 || size_t(w) >= size - used) break;
        used += size_t(w);
    }
}

// The check of `code` in the words of the header that failed it.
void check_text(int16_t code, const fw_seen& f, BYTE sw_typ, char* out, size_t size) {
    const tFileHdr& h = f.hdr;
    const BYTE* want = SWVER[sw_typ];
    char cards[64];
    switch (code) {
    case ERR_FILE_WRONG_CARD:
        snprintf(out, size, "header of version 0 for card type %u, not the card type of prefix %s", h.card_typ,
                 FNPREFIX[sw_typ]);
        return;
    case ERR_FILE_WRONG_VERSION:
        snprintf(out, size, "holds version %u.%u.%u, not the %u.%u.%u asked for", h.sw_ver[0], h.sw_ver[1],
                 h.sw_ver[2], want[0], want[1], want[2]);
        return;
    case ERR_FILE_WRONG_SW_TYPE:
        snprintf(out, size, "is of software type %u, not %u (%s)", h.sw_typ, sw_typ, SWTYPEXT[sw_typ]);
        return;
    case ERR_FILE_WRONG_FILE_TYPE:
        snprintf(out, size, "is of file type %u, not the file type %s the procedure asks for", h.file_typ,
                 h.file_typ == FILE_TYP_IMAGE ? "2 (records)" : "1 (image)");
        return;
    case ERR_FILE_PREFIX:
        snprintf(out, size, "names the prefix '%.2s' in its header, not '%s'", h.file_prefix, FNPREFIX[sw_typ]);
        return;
    case ERR_FILE_NEED_NA_ARGS:
        snprintf(out, size, "is of group %u, which downloads operation code: give -vNA and -nNA", h.group_id);
        return;
    case ERR_FILE_GROUP_ID:
        snprintf(out, size, "names group %u, not 1 to 4", h.group_id);
        return;
    case ERR_FILE_CARD_LIST:
        list_text(h.card_list, sizeof h.card_list, cards, sizeof cards);
        snprintf(out, size, "has no valid card list (non-zero entries first, then zeros): %s",
                 cards[0] ? cards : "all zero");
        return;
    case ERR_FILE_GROUP_MISMATCH:
        snprintf(out, size, "is of group %u, the loader of group %u", h.group_id, GROUPID);
        return;
    default:
        snprintf(out, size, "fails its checks (%s)", err_text(code));
        return;
    }
}

void file_diag(int16_t err) {
    const BYTE t = fw_seen_last();
    const fw_seen* f = fw_seen_of(t);
    if (f == nullptr || f->path[0] == '\0') return;
    char check[256];
    if (const char* fixed = fixed_check(err)) snprintf(check, sizeof check, "%s (%s)", fixed, err_text(err));
    else if (f->header_read) check_text(err, *f, t, check, sizeof check);
    else snprintf(check, sizeof check, "fails its checks (%s)", err_text(err));
    plat_diag("%s: %s", f->path, check);
}

// -vNI and -nNI fill the NIC row of the run settings, which no procedure
// reads: the operation code that is looked for is the NAC file.
bool nic_options_given(void) {
    const BYTE* v = SWVER[SW_NIC];
    return FNPREFIX[SW_NIC][0] != '\0' || v[0] != 0 || v[1] != 0 || v[2] != 0;
}

void wrong_card_diag(void) {
    char cards[64];
    list_text(CARDLIST, sizeof CARDLIST, cards, sizeof cards);
    plat_diag("the card reports identifier %u; the files are for cards %s (-ignoreCardID downloads anyway)",
              card_answer_seen.card_id, cards[0] ? cards : "(none)");
}

void retries_diag(void) {
    // Counted from the card's first answer: waiting for a card that is not
    // ready yet is no sign of a poor line.
    const link_counts c = link_counts_since_mark();
    if (c.retries == 0) return;
    plat_diag("the download needed %lu retr%s (%lu time-out%s, %lu frame%s discarded): check the cable and the rate",
              (unsigned long)c.retries, c.retries == 1 ? "y" : "ies", (unsigned long)c.timeouts,
              c.timeouts == 1 ? "" : "s", (unsigned long)c.discarded, c.discarded == 1 ? "" : "s");
}

}  // namespace

void report_diagnose(int16_t err) {
    if (report_class_of(err) == REPORT_BREAK) return;
    if (err == 0) {
        retries_diag();
        return;
    }
    if (report_class_of(err) == REPORT_FILE) file_diag(err);
    if (err == ERR_IO_OPEN && fw_seen_last() == SW_NAC && nic_options_given())
        plat_diag("this version downloads no NIC operation code (no procedure names software type 1): "
                  "-vNI and -nNI are accepted and not used; give -vNA and -nNA");
    if (err == ERR_SDL_WRONG_CARD) wrong_card_diag();
    if (err == ERR_NAC_STATUS_HIGH && card_status_high() != 0)
        plat_diag("the card answered with status %lu (0x%04lX), which no message of this program names",
                  (unsigned long)card_status_high(), (unsigned long)card_status_high());
}

void report_command_line(int16_t code) {
    // The rate was one of the five (BAUDDIV set), refused for the card type.
    if (code == ERR_CMD_BAUD_RATE && BAUDDIV == 115200 / 57600 && CARDTYPE == 0)
        plat_diag("57600 bit/s is not for T1 cards (the prefix T1 or ST names one): use 38400 or less");
    else if (code == ERR_CMD_BAUD_RATE)
        plat_diag("the rate must be 2400, 9600, 19200, 38400 or 57600 bit/s");
}
