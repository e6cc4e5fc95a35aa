// --list-ports tests: port entries made to order, and what the formatter
// both hosts share shows of them.
#pragma once

#include "platform/platform_seams.h"
#include "support/support.h"
#include "ui/pcui.h"

#include <cstdio>
#include <string>
#include <vector>

namespace portlisttest {

inline PlatPortInfo port(const char* path, const char* driver = "", const char* usb = "", const char* maker = "",
                         const char* product = "", const char* serial = "", const char* stable = "",
                         const char* name = "") {
    PlatPortInfo p{};
    snprintf(p.path, sizeof p.path, "%s", path);
    snprintf(p.name, sizeof p.name, "%s", name);
    snprintf(p.driver, sizeof p.driver, "%s", driver);
    snprintf(p.usb_id, sizeof p.usb_id, "%s", usb);
    snprintf(p.manufacturer, sizeof p.manufacturer, "%s", maker);
    snprintf(p.product, sizeof p.product, "%s", product);
    snprintf(p.serial, sizeof p.serial, "%s", serial);
    snprintf(p.stable, sizeof p.stable, "%s", stable);
    return p;
}

// `n` may exceed the entries given: the host had more than fit.
inline std::string shown(const std::vector<PlatPortInfo>& ports, int n) {
    return support::run_in_child([&] {
               plat_con_force_raw(true);
               port_list_show(ports.data(), n, int(ports.size()));
               plat_con_flush();
           })
        .out;
}

}  // namespace portlisttest
