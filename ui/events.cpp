// PCUI: the progress events of --progress=FILE, one JSON line each, handed
// to the platform in one non-blocking write. The download never waits for
// the reader: a line that does not go in whole is counted lost.
#include "ui/pcui.h"

#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>

namespace {

int file = -1;
bool on = false;
uint64_t t0 = 0;
unsigned long lost = 0;

// Room for the events of the steps (a warning's text of up to 1023 bytes,
// each escaped in six); the start and end events bring their own buffers.
constexpr size_t EVENT_MAX = 8192;

// An event of kind `name` whose members `add` writes, when a file is open.
template <typename Add>
void event(const char* name, const Add& add) {
    if (!on) return;
    char buf[EVENT_MAX];
    json_out j;
    progress_begin(&j, buf, sizeof buf, name);
    add(&j);
    progress_send(&j);
}

}  // namespace

int progress_open(uint64_t t0_ms, const PlatOutAvoid* avoid) {
    progress_close();
    t0 = t0_ms;
    lost = 0;
    const char* path = host_line().progress_file;
    if (path[0] == '\0') return 0;
    char why[256] = "";
    const int mode = PLAT_OUT_APPEND | PLAT_OUT_FIFO | PLAT_OUT_NONBLOCK | PLAT_OUT_WHOLE;
    file = plat_out_open(path, mode, avoid, why, sizeof why);
    if (file < 0) {
        plat_diag("cannot write the progress to %s: %s", path, why);
        return -1;
    }
    on = true;
    return 0;
}

bool progress_on(void) {
    return on;
}

void progress_begin(json_out* j, char* buf, size_t cap, const char* name) {
    json_init(j, buf, cap);
    json_open(j, nullptr, '{');
    json_text(j, "event", name);
    json_seconds(j, "t", plat_msec_now() - t0);
}

void progress_send(json_out* j) {
    json_close(j, '}');
    if (!on) return;
    if (j->overflow || j->n >= j->cap) {
        lost++;
        return;
    }
    j->buf[j->n] = '\n';
    char why[128];
    if (plat_out_append(file, j->buf, j->n + 1, why, sizeof why) != 0) lost++;
}

void progress_phase(const char* phase) {
    event("phase", [&](json_out* j) { json_text(j, "phase", phase); });
}

void progress_card(BYTE card_id, DWORD ram_bytes, const BYTE loader_version[3], WORD hardware_revision) {
    char version[16];
    snprintf(version, sizeof version, "%u.%u.%u", loader_version[0], loader_version[1], loader_version[2]);
    event("card", [&](json_out* j) {
        json_number(j, "card_id", card_id);
        json_number(j, "ram_bytes", ram_bytes);
        json_text(j, "loader_version", version);
        json_number(j, "hardware_revision", hardware_revision);
    });
}

void progress_percent(int percent) {
    event("percent", [&](json_out* j) { json_number(j, "percent", percent); });
}

void progress_warning(const char* text) {
    event("warning", [&](json_out* j) { json_text(j, "text", text); });
}

unsigned long progress_lost(void) {
    return lost;
}

void progress_close(void) {
    plat_out_close(file);
    file = -1;
    on = false;
}

void pc_warning(const char* fmt, ...) {
    // As long as the console takes in one call.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    plat_con_printf("\n**Warning** %s", text);
    progress_warning(text);
}
