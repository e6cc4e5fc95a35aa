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

}  // namespace

void port_list_show(const PlatPortInfo* ports, int n) {
    if (n < 0) {
        // Nothing follows it: the run ends here.
        plat_con_printf("\n**Warning** Cannot list the serial ports\n");
        return;
    }
    if (n == 0) plat_con_printf("No serial ports found\n");
    for (int i = 0; i < n; ++i) {
        plat_con_printf("%s\n", ports[i].path);
        for (const Field& f : FIELDS) {
            const char* text = text_of(ports[i], f);
            if (text[0] != '\0') plat_con_printf("    %s: %s\n", f.label, text);
        }
    }
}

int port_list(void) {
    static PlatPortInfo ports[PORTS_MAX];
    int n = plat_port_list(ports, PORTS_MAX);
    port_list_show(ports, n);
    return n < 0 ? HOST_FAILED : HOST_DONE;
}
