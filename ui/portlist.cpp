// PCUI: --list-ports, the host's serial ports one block each: the path at
// the start of a line, then each field the host knows on a line of its own,
// indented by four blanks, in the order of the table below.
#include "ui/pcui.h"

#include <cstddef>

namespace {

constexpr int PORTS_MAX = 64;

struct Field {
    const char* label;
    size_t offset;  // of the field's text in PlatPortInfo
};

const Field FIELDS[] = {
    {"name", offsetof(PlatPortInfo, name)},
    {"driver", offsetof(PlatPortInfo, driver)},
    {"usb", offsetof(PlatPortInfo, usb_id)},
    {"manufacturer", offsetof(PlatPortInfo, manufacturer)},
    {"product", offsetof(PlatPortInfo, product)},
    {"serial", offsetof(PlatPortInfo, serial)},
    {"stable name", offsetof(PlatPortInfo, stable)},
};

const char* text_of(const PlatPortInfo& p, const Field& f) {
    return reinterpret_cast<const char*>(&p) + f.offset;
}

// The strings come from the device (a USB adapter's own descriptors) and
// may hold control characters: each shows as '?', so that a field stays on
// its line and nothing reaches the terminal as a command.
void show_clean(const char* text) {
    const char* run = text;
    for (const char* p = text;; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F) continue;
        plat_con_write(run, size_t(p - run));
        if (c == 0) return;
        plat_con_write("?", 1);
        run = p + 1;
    }
}

}  // namespace

void port_list_show(const PlatPortInfo* ports, int n, int room) {
    if (n < 0) {
        // Nothing follows it: the run ends here.
        plat_con_printf("\n**Warning** Cannot list the serial ports\n");
        return;
    }
    if (n == 0) plat_con_printf("No serial ports found\n");
    int shown = n < room ? n : room;
    for (int i = 0; i < shown; ++i) {
        show_clean(ports[i].path);
        plat_con_write("\n", 1);
        for (const Field& f : FIELDS) {
            const char* text = text_of(ports[i], f);
            if (text[0] == '\0') continue;
            plat_con_printf("    %s: ", f.label);
            show_clean(text);
            plat_con_write("\n", 1);
        }
    }
    int left = n - shown;
    if (left > 0) plat_con_printf("\n**Warning** %d more serial port%s not listed\n", left, left == 1 ? "" : "s");
}

int port_list(void) {
    static PlatPortInfo ports[PORTS_MAX];
    int n = plat_port_list(ports, PORTS_MAX);
    port_list_show(ports, n, PORTS_MAX);
    plat_con_flush();
    // A list that was lost (standard output on a full disk) is no list.
    if (plat_con_failed()) {
        plat_diag("cannot write the port list to standard output");
        return HOST_FAILED;
    }
    return n < 0 ? HOST_FAILED : HOST_DONE;
}
