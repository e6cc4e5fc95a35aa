// Which devices are the station's ports right now: the device paths given,
// what the globs match, and the ports of the host's list (the same list as
// cardup --list-ports) whose USB vendor:product was given.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace station {

struct PortFound {
    std::string device;   // the path given to cardup's -p
    std::string by_id;    // /dev/serial/by-id/... when the host's list knows it
    std::string usb_id, manufacturer, product, serial, driver;
};

// The ports present now, each once (by the device it leads to), sorted by
// device. A given device path that is not there now is left out.
std::vector<PortFound> ports_present(const Config& c);

}  // namespace station
