// The host's serial ports, from sysfs: every tty of /sys/class/tty with a
// device behind it, its driver, the USB device it belongs to, and the name
// under /dev/serial/by-id that leads to it.
//
// Quirks recorded here:
// - Virtual terminals, ptmx and console have no `device` link; they are
//   not ports. An 8250 port without a UART has one, and type "0".
// - Since Linux 6.5 a UART's tty device is a "port" of the serial-base bus
//   below a "ctrl" device; the driver that runs the UART (serial8250,
//   serial, 8250_pci...) is bound to the device above those two.
// - A usb-serial port (ttyUSB) hangs below its USB interface, a cdc_acm
//   port (ttyACM) is the interface itself; the USB device with idVendor and
//   idProduct is further up, whatever the depth.
#include "platform/platform.h"
#include "platform/common/portkeep.h"
#include "platform/posix/serial_posix.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* sys_root = "/sys";
const char* dev_root = "/dev";

constexpr int UP_MAX = 12;  // levels walked up from a tty's device

// `a` + "/" + `b` into `out`; false when it does not fit.
bool join(char* out, size_t size, const char* a, const char* b) {
    int n = snprintf(out, size, "%s/%s", a, b);
    return n > 0 && size_t(n) < size;
}

// One attribute file's text, without its trailing blanks and line break.
bool read_attr(const char* dir, const char* name, char* out, size_t size) {
    char path[PATH_MAX];
    if (!join(path, sizeof path, dir, name)) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) return false;
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == ' ')) --n;
    out[n] = '\0';
    return n > 0;
}

// The last part of the path a symbolic link in `dir` points to.
bool link_name(const char* dir, const char* name, char* out, size_t size) {
    char path[PATH_MAX], target[PATH_MAX];
    if (!join(path, sizeof path, dir, name)) return false;
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    const char* last = slash ? slash + 1 : target;
    if (strlen(last) >= size) return false;
    memcpy(out, last, strlen(last) + 1);
    return true;
}

// Cuts the last part off a path; false at the top.
bool go_up(char* path) {
    char* slash = strrchr(path, '/');
    if (!slash || slash == path) return false;
    *slash = '\0';
    return true;
}

void find_driver(const char* device, PlatPortInfo* info) {
    char cur[PATH_MAX];
    snprintf(cur, sizeof cur, "%s", device);
    char sub[64];
    for (int up = 0; up < UP_MAX; ++up) {
        bool serial_base = link_name(cur, "subsystem", sub, sizeof sub) && strcmp(sub, "serial-base") == 0;
        if (!serial_base) {
            link_name(cur, "driver", info->driver, sizeof info->driver);
            return;
        }
        if (!go_up(cur)) return;
    }
}

void find_usb(const char* device, PlatPortInfo* info) {
    char cur[PATH_MAX];
    snprintf(cur, sizeof cur, "%s", device);
    for (int up = 0; up < UP_MAX; ++up) {
        char vendor[8], product[8];
        if (read_attr(cur, "idVendor", vendor, sizeof vendor) && read_attr(cur, "idProduct", product, sizeof product)) {
            snprintf(info->usb_id, sizeof info->usb_id, "%.4s:%.4s", vendor, product);
            read_attr(cur, "manufacturer", info->manufacturer, sizeof info->manufacturer);
            read_attr(cur, "product", info->product, sizeof info->product);
            read_attr(cur, "serial", info->serial, sizeof info->serial);
            return;
        }
        if (!go_up(cur)) return;
    }
}

// The first name (in order) under serial/by-id that leads to the port.
void find_stable(PlatPortInfo* info) {
    char dir[PATH_MAX], port_real[PATH_MAX];
    if (!join(dir, sizeof dir, dev_root, "serial/by-id") || !realpath(info->path, port_real)) return;
    DIR* d = opendir(dir);
    if (!d) return;
    while (dirent* e = readdir(d)) {
        char link[PATH_MAX], real[PATH_MAX];
        if (e->d_name[0] == '.' || !join(link, sizeof link, dir, e->d_name)) continue;
        if (!realpath(link, real) || strcmp(real, port_real) != 0) continue;
        bool first = info->stable[0] == '\0' || strcmp(link, info->stable) < 0;
        if (first && strlen(link) < sizeof info->stable) memcpy(info->stable, link, strlen(link) + 1);
    }
    closedir(d);
}

// Fills `info` for the tty `name`. False when it is no port (no device
// behind it, an absent UART) or its path does not fit.
bool read_port(const char* class_dir, const char* name, PlatPortInfo* info) {
    char tty[PATH_MAX], link[PATH_MAX], device[PATH_MAX], type[8];
    if (!join(tty, sizeof tty, class_dir, name) || !join(link, sizeof link, tty, "device")) return false;
    if (!realpath(link, device)) return false;
    if (read_attr(tty, "type", type, sizeof type) && strcmp(type, "0") == 0) return false;
    *info = PlatPortInfo{};
    if (!join(info->path, sizeof info->path, dev_root, name)) return false;
    find_driver(device, info);
    find_usb(device, info);
    find_stable(info);
    return true;
}

// Path order with numbers by value: ttyS2 before ttyS10.
int natural_cmp(const void* pa, const void* pb) {
    const char* a = static_cast<const PlatPortInfo*>(pa)->path;
    const char* b = static_cast<const PlatPortInfo*>(pb)->path;
    while (*a && *b) {
        bool da = *a >= '0' && *a <= '9', db = *b >= '0' && *b <= '9';
        if (da && db) {
            char *ea, *eb;
            unsigned long va = strtoul(a, &ea, 10), vb = strtoul(b, &eb, 10);
            if (va != vb) return va < vb ? -1 : 1;
            a = ea;
            b = eb;
            continue;
        }
        if (*a != *b) return (unsigned char)*a < (unsigned char)*b ? -1 : 1;
        ++a;
        ++b;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

}  // namespace

int plat_port_list(PlatPortInfo* out, int max) {
    plat_break_check();
    char class_dir[PATH_MAX];
    if (!join(class_dir, sizeof class_dir, sys_root, "class/tty")) return -1;
    DIR* d = opendir(class_dir);
    if (!d) return -1;
    // Every tty is looked at: directory order is no order, and the first
    // ports by path must be the ones kept when there are more than `max`.
    int total = 0, kept = 0;
    PlatPortInfo one;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || !read_port(class_dir, e->d_name, &one)) continue;
        ++total;
        kept = port_keep(out, max, kept, one, natural_cmp);
    }
    closedir(d);
    return total;
}

bool posix_port_driver(const char* path, char* out, size_t size) {
    char real[PATH_MAX], class_dir[PATH_MAX], tty[PATH_MAX], link[PATH_MAX], device[PATH_MAX];
    if (!path || !realpath(path, real)) return false;
    const char* slash = strrchr(real, '/');
    const char* name = slash ? slash + 1 : real;
    if (!join(class_dir, sizeof class_dir, sys_root, "class/tty") || !join(tty, sizeof tty, class_dir, name) ||
        !join(link, sizeof link, tty, "device") || !realpath(link, device))
        return false;
    PlatPortInfo info{};
    find_driver(device, &info);
    size_t n = strlen(info.driver);
    if (n == 0 || n >= size) return false;
    memcpy(out, info.driver, n + 1);
    return true;
}

const char* posix_sys_root(void) {
    return sys_root;
}

void posix_port_roots(const char* sys, const char* dev) {
    sys_root = sys ? sys : "/sys";
    dev_root = dev ? dev : "/dev";
}
