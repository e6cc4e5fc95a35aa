#include "ports.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <glob.h>
#include <map>
#include <sys/stat.h>

#include "platform/platform.h"

namespace station {

namespace {

// The device a path leads to (links followed), "" when it is not there.
std::string real_of(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

std::vector<std::string> glob_paths(const std::string& pattern) {
    std::vector<std::string> out;
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; i++) out.push_back(g.gl_pathv[i]);
    globfree(&g);
    return out;
}

PortFound from_info(const PlatPortInfo& p) {
    return {p.path, p.stable, p.usb_id, p.manufacturer, p.product, p.serial, p.driver};
}

// The host's list by the device each entry leads to.
std::map<std::string, PortFound> host_list() {
    static PlatPortInfo list[256];
    int n = plat_port_list(list, 256);
    std::map<std::string, PortFound> out;
    for (int i = 0; i < std::min(n, 256); i++) out[real_of(list[i].path)] = from_info(list[i]);
    return out;
}

}  // namespace

std::vector<PortFound> ports_present(const Config& c) {
    std::map<std::string, PortFound> host = host_list();
    std::map<std::string, PortFound> found;  // by the real device
    auto add_path = [&](const std::string& path) {
        std::string real = real_of(path);
        if (real.empty() || found.count(real)) return;
        auto it = host.find(real);
        PortFound p = it != host.end() ? it->second : PortFound{};
        p.device = path;
        found[real] = p;
    };
    for (const std::string& d : c.devices) add_path(d);
    for (const std::string& g : c.globs)
        for (const std::string& p : glob_paths(g)) add_path(p);
    for (auto& [real, p] : host)
        if (!found.count(real) &&
            std::find(c.usb_ids.begin(), c.usb_ids.end(), p.usb_id) != c.usb_ids.end())
        {
            // The by-id name stays with the adapter when it comes back under
            // another ttyUSB number.
            if (!p.by_id.empty()) p.device = p.by_id;
            found[real] = p;
        }
    std::vector<PortFound> out;
    for (auto& [real, p] : found) out.push_back(p);
    std::sort(out.begin(), out.end(), [](const PortFound& a, const PortFound& b) { return a.device < b.device; });
    return out;
}

}  // namespace station
