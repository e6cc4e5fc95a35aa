// The result record of --result=FILE: the run's settings, the card's
// answer, the firmware files, the outcome and the line's counts, as one
// line of JSON (the fields are listed in cardup(1)).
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

PlatUtc start_utc{};
uint64_t start_ms = 0;
bool broken = false;
int result_h = -1;  // the --result file, open from the start of the run

// Room for the longest record: five host paths (the device, three firmware
// files, the trace), a host name and the tags, every byte of them escaped in
// six, and the rest of the fields.
constexpr size_t TAGS_ROOM = size_t(TAGS_MAX) * (TAG_KEY_MAX + 6 * TAG_VALUE_MAX + 8);
constexpr size_t RECORD_MAX = 6 * (5 * size_t(PLAT_PATH_MAX) + 256) + TAGS_ROOM + 8192;
char record[RECORD_MAX];
// The end event: the record behind a few members of its own.
char end_event[RECORD_MAX + 128];

// Indexed by report_class, so the order must follow the enum: REPORT_CARD is 3 and gives "card". A
// new class needs its name at the same place.
const char* const CLASS_NAMES[] = {"success", "command_line", "file", "card", "link", "break"};

void host_member(json_out* j) {
    char host[256];
    (void)plat_host_name(host, sizeof host);  // a name that cannot be read is "": the record keeps the member
    json_text(j, "host", host);
}

void utc_member(json_out* j, const char* key, const PlatUtc& t) {
    char text[40];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour,
             t.minute, t.second, t.msec);
    json_text(j, key, text);
}

void version_member(json_out* j, const char* key, const BYTE v[3]) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u", v[0], v[1], v[2]);
    json_text(j, key, text);
}

void settings_members(json_out* j, bool command_line) {
    if (command_line) {
        static const char* const keys[] = {"port", "device", "rate"};
        for (const char* key : keys) json_null(j, key);
        return;
    }
    json_number(j, "port", COMPORT);
    char device[PLAT_PATH_MAX];
    // A path in port_path takes precedence; otherwise the host's name for COMPORT is used, and
    // null if there is none.
    if (port_path[0] != '\0') json_text(j, "device", port_path);
    else if (plat_port_name(COMPORT, device, sizeof device) == 0) json_text(j, "device", device);
    else json_null(j, "device");
    // The test also keeps a zero divisor out of the division. A BAUDDIV of 3 gives 38400.
    if (BAUDDIV > 0) json_number(j, "rate", 115200 / BAUDDIV);
    else json_null(j, "rate");
}

void card_members(json_out* j) {
    const card_answer& a = card_answer_seen;
    if (!a.got) {
        static const char* const keys[] = {"card_id", "ram_bytes", "loader_version", "hardware_revision"};
        for (const char* key : keys) json_null(j, key);
        return;
    }
    json_number(j, "card_id", a.card_id);
    // The card counts its RAM in units of 128 bytes: 256 units give 32768. The cast comes before
    // the multiplication, so the product is formed in long long.
    json_number(j, "ram_bytes", (long long)a.ram_units * 128);
    version_member(j, "loader_version", a.loader_sw_ver);
    // Low byte first: the bytes 02 01 give 258.
    json_number(j, "hardware_revision", a.hardware_rev[0] | a.hardware_rev[1] << 8);
}

// Group and card list as the file gives them: a header of version 0 names
// only its card type, from which both follow.
void header_group_members(json_out* j, const tFileHdr& h) {
    BYTE group = h.group_id, card = 0;
    const bool current = h.hdr_version != 0;
    // card_type_group is called only for a version 0 header and fills both values from the card
    // type. If it fails, both members become null.
    if (!current && !card_type_group(h.card_typ, &group, &card)) {
        json_null(j, "group");
        json_null(j, "card_list");
        return;
    }
    json_number(j, "group", group);
    json_open(j, "card_list", '[');
    if (!current) json_number(j, nullptr, card);
    // Runs only for a newer header and stops at the first zero or the end of the array: 3, 5, 0
    // gives [3,5]. A version 0 header has its single card written above.
    for (size_t i = 0; current && i < sizeof h.card_list && h.card_list[i] != 0; i++)
        json_number(j, nullptr, h.card_list[i]);
    json_close(j, ']');
}

void header_members(json_out* j, const fw_seen& f) {
    // These must stay the same keys as those written below for a header that was read.
    static const char* const keys[] = {"version", "byte_cnt", "sw_type", "file_type", "header_version",
                                       "group", "card_list", "prefix"};
    if (!f.header_read) {
        for (const char* key : keys) json_null(j, key);
        return;
    }
    const tFileHdr& h = f.hdr;
    version_member(j, "version", h.sw_ver);
    json_number(j, "byte_cnt", h.byte_cnt);
    json_number(j, "sw_type", h.sw_typ);
    json_number(j, "file_type", h.file_typ);
    json_number(j, "header_version", h.hdr_version);
    header_group_members(j, h);
    if (h.hdr_version == 0) json_null(j, "prefix");
    else json_bytes(j, "prefix", h.file_prefix, h.file_prefix[1] == '\0' ? 1 : 2);
}

// The SHA-256 of the file as stored and the trailer its check read.
void digest_members(json_out* j, const fw_seen& f) {
    if (f.hashed) {
        char hex[65];
        for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", f.sha256[i]);
        json_text(j, "sha256", hex);
    } else {
        json_null(j, "sha256");
    }
    if (f.trailer_read) json_number(j, "crc", f.trailer);
    else json_null(j, "crc");
}

void files_member(json_out* j) {
    json_open(j, "files", '[');
    static const BYTE order[] = {SW_SDL, SW_NAC, SW_NIC};
    for (BYTE t : order) {
        const fw_seen* f = fw_seen_of(t);
        if (f == nullptr || f->path[0] == '\0') continue;
        json_open(j, nullptr, '{');
        json_text(j, "type", SWTYPEXT[t]);
        json_text(j, "path", f->path);
        if (f->opened && f->size >= 0) json_number(j, "size", f->size);
        else json_null(j, "size");
        header_members(j, *f);
        digest_members(j, *f);
        json_close(j, '}');
    }
    json_close(j, ']');
}

void outcome_members(json_out* j, int16_t err, int status, bool command_line) {
    // The command line's codes are bit masks: shown unsigned (0x8001 is 32769).
    // A card status of 0x8000 and above is given as the card sent it.
    long code = command_line ? long(WORD(err)) : long(err);
    if (!command_line && err == ERR_NAC_STATUS_HIGH && card_status_high() != 0) code = long(card_status_high());
    json_number(j, "code", code);
    char number[16];
    const char* message = nullptr;
    if (command_line) message = cmd_err_text(err);
    else if (broken) message = "Program Aborted";
    else if (err != 0) message = err_text(err);
    if (message != nullptr && message[0] == '\0') {
        snprintf(number, sizeof number, "%d", err);   // printed as a number
        message = number;
    }
    json_text(j, "message", message);
    json_number(j, "exit_status", status);
    json_text(j, "class", CLASS_NAMES[command_line ? REPORT_COMMAND_LINE : report_class_of(err)]);
}

void count_members(json_out* j) {
    // The retry diagnostic uses the counts since the mark instead, so its numbers can be lower
    // than these.
    const link_counts* c = link_counts_now();
    json_number(j, "retries", c->retries);
    json_number(j, "timeouts", c->timeouts);
    json_number(j, "discarded", c->discarded);
    json_number(j, "bytes_sent", c->bytes_sent);
    json_number(j, "bytes_received", c->bytes_received);
    json_number(j, "bytes_skipped", c->bytes_skipped);
}

void tags_member(json_out* j) {
    json_open(j, "tags", '{');
    const line_settings& s = host_line();
    for (int i = 0; i < s.tag_count; i++) json_text(j, s.tags[i].key, s.tags[i].value);
    json_close(j, '}');
}

// Where the run stopped: the phase, the operation code's figure, whether
// the flash was erased, whether -ignoreCardID served a card; and the trace.
void where_members(json_out* j, bool command_line) {
    const run_where& w = step_where();
    json_text(j, "phase", phase_name(command_line ? PHASE_ARGS : w.phase));
    if (command_line || w.percent < 0) json_null(j, "percent");
    else json_number(j, "percent", w.percent);
    json_bool(j, "flash_erased", !command_line && w.flash_erased);
    json_bool(j, "forced", !command_line && w.forced);
    char full[PLAT_PATH_MAX];
    if (command_line || trace_file[0] == '\0') json_null(j, "trace");
    else if (plat_full_path(trace_file, full, sizeof full) == 0) json_text(j, "trace", full);
    else json_text(j, "trace", trace_file);
}

// The members that say which run it is: the start of the record and of the
// start event.
void identity_members(json_out* j) {
    json_text(j, "program", "cardup");
    json_text(j, "version", cardup_version);
    utc_member(j, "start", start_utc);
}

}  // namespace

void report_begin(void) {
    plat_utc_now(&start_utc);
    start_ms = plat_msec_now();
}

void report_break(void) {
    broken = true;
}

// The order of the tests is part of the result: a break wins over any code, and the two negative
// card codes are picked out before the file range. File codes run downwards from ERR_IO_OPEN to
// ERR_FILE_GROUP_MISMATCH; any other negative code counts as a link error, including a new one
// placed outside that range.
report_class report_class_of(int16_t err) {
    if (broken) return REPORT_BREAK;
    if (err == 0) return REPORT_SUCCESS;
    if (err > 0 || err == ERR_SDL_WRONG_CARD || err == ERR_SDL_WORK_SPACE) return REPORT_CARD;
    if (err <= ERR_IO_OPEN && err >= ERR_FILE_GROUP_MISMATCH) return REPORT_FILE;
    return REPORT_LINK;
}

size_t report_format(char* buf, size_t cap, int16_t err, int status, bool command_line) {
    PlatUtc end{};
    plat_utc_now(&end);
    const uint64_t ms = plat_msec_now() - start_ms;

    json_out j;
    json_init(&j, buf, cap);
    json_open(&j, nullptr, '{');
    identity_members(&j);
    utc_member(&j, "end", end);
    json_seconds(&j, "duration_s", ms);
    host_member(&j);
    settings_members(&j, command_line);
    card_members(&j);
    files_member(&j);
    outcome_members(&j, err, status, command_line);
    count_members(&j);
    tags_member(&j);
    where_members(&j, command_line);
    json_close(&j, '}');
    if (j.overflow || j.n + 1 > cap) return 0;
    buf[j.n] = '\n';
    return j.n + 1;
}

int report_open(void) {
    if (result_file[0] == '\0' || result_h >= 0) return 0;
    static char names[SW_SDL + 1][PLAT_PATH_MAX];
    const char* list[SW_SDL + 1];
    const PlatOutAvoid avoid = {list, fw_run_file_names(names, list), nullptr, nullptr, 0};
    char why[256] = "";
    // A FIFO is taken as a collector's; writes never wait for it.
    result_h = plat_out_open(result_file, PLAT_OUT_APPEND | PLAT_OUT_FIFO | PLAT_OUT_NONBLOCK, &avoid, why, sizeof why);
    if (result_h >= 0) return 0;
    plat_diag("cannot write the result to %s: %s", result_file, why);
    return -1;
}

int report_result_handle(void) {
    return result_h;
}

void report_progress_begin(const PlatOutAvoid* avoid) {
    if (progress_open(start_ms, avoid) != 0 || !progress_on()) return;
    static char start_event[6 * (PLAT_PATH_MAX + 256) + TAGS_ROOM + 1024];
    json_out j;
    progress_begin(&j, start_event, sizeof start_event, "start");
    identity_members(&j);
    host_member(&j);
    settings_members(&j, false);
    tags_member(&j);
    progress_send(&j);
}

namespace {

// The record (`n` bytes, 0 when it did not fit) into the result file, which
// is then closed. Returns 0, or -1 when it was not written.
int result_append(size_t n) {
    char why[256] = "";
    int rc = 0;
    if (n == 0) {
        plat_diag("the result record does not fit its buffer; nothing written to %s", result_file);
        rc = -1;
    } else if (plat_out_append(result_h, record, n, why, sizeof why) != 0) {
        plat_diag("cannot write the result to %s: %s", result_file, why);
        rc = -1;
    }
    plat_out_close(result_h);
    result_h = -1;
    return rc;
}

// The record as the end event's "record", and the events' file closed.
void progress_end(size_t n) {
    if (!progress_on()) return;
    json_out j;
    progress_begin(&j, end_event, sizeof end_event, "end");
    json_number(&j, "lost", (long long)progress_lost());
    if (n > 0) json_raw(&j, "record", record, n - 1);
    else json_null(&j, "record");
    progress_send(&j);
    progress_close();
}

}  // namespace

int report_write(int16_t err, int status, bool command_line) {
    if (result_file[0] == '\0' && !progress_on()) return 0;
    const bool result = result_file[0] != '\0';
    const bool opened = !result || report_open() == 0;
    const size_t n = report_format(record, sizeof record, err, status, command_line);
    const int rc = !opened ? -1 : result ? result_append(n) : 0;
    progress_end(n);
    return rc;
}

void report_reset(void) {
    broken = false;
    plat_out_close(result_h);
    result_h = -1;
    start_utc = PlatUtc{};
    start_ms = plat_msec_now();
}
