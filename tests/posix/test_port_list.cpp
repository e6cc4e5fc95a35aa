// --list-ports: the POSIX reader on a sysfs tree of real files and links
// in a scratch directory, laid out as Linux lays out a PC's UARTs, an FTDI
// adapter and a CDC-ACM modem (the formatter: tests/portable).
#include "test_port_list.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix/serial_posix.h"
#include "support/support.h"
#include "ui/pcui.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using portlisttest::port;
using portlisttest::shown;

namespace {

// A sysfs and a /dev of real files, directories and links.
struct FakeHost {
    support::TempDir dir;
    std::string sys = dir.file("sys");
    std::string dev = dir.file("dev");

    void write(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    // Attribute files, each holding its value and a line break.
    void attrs(const std::string& dir, std::initializer_list<std::pair<const char*, const char*>> values) const {
        for (const auto& [name, value] : values) write(dir + "/" + name, std::string(value) + "\n");
    }
    void link(const std::string& at, const std::string& to) const {
        fs::create_directories(fs::path(at).parent_path());
        fs::create_directory_symlink(to, at);
    }
    void driver(const std::string& device, const std::string& bus, const std::string& name) const {
        std::string d = sys + "/bus/" + bus + "/drivers/" + name;
        fs::create_directories(d);
        link(device + "/driver", d);
    }
    // A tty in /sys/class/tty whose device is `device` (empty: none).
    void tty(const std::string& name, const std::string& device, const std::string& type = "") const {
        std::string t = sys + "/class/tty/" + name;
        fs::create_directories(t);
        if (!device.empty()) link(t + "/device", device);
        if (!type.empty()) write(t + "/type", type + "\n");
        write(dev + "/" + name, "");
    }

    FakeHost() {
        // UARTs since Linux 6.5: the tty's device is a serial-base port below
        // a ctrl device, below the platform device that serial8250 runs.
        fs::create_directories(sys + "/bus/serial-base");
        std::string plat = sys + "/devices/platform/serial8250";
        driver(plat, "platform", "serial8250");
        std::string ctrl = plat + "/serial8250:0";
        fs::create_directories(ctrl);
        link(ctrl + "/subsystem", sys + "/bus/serial-base");
        driver(ctrl, "serial-base", "ctrl");
        for (const char* n : {"0", "1", "10"}) {
            std::string portdev = ctrl + "/serial8250:0." + std::string(n);
            fs::create_directories(portdev);
            link(portdev + "/subsystem", sys + "/bus/serial-base");
            driver(portdev, "serial-base", "port");
            // ttyS1 has no UART behind it.
            tty("ttyS" + std::string(n), portdev, std::string(n) == "1" ? "0" : "4");
        }
        // An FTDI adapter: the usb-serial port below its interface, below
        // the USB device that holds the identity.
        std::string usbdev = sys + "/devices/pci0000:00/0000:00:04.0/usb1/1-1";
        attrs(usbdev, {{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                       {"product", "FT232R USB UART"}, {"serial", "A50285BI"}});
        std::string usbport = usbdev + "/1-1:1.0/ttyUSB0";
        fs::create_directories(usbport);
        driver(usbport, "usb-serial", "ftdi_sio");
        tty("ttyUSB0", usbport);
        link(dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
        // A CDC-ACM modem without a serial number: the tty's device is the interface.
        std::string acmdev = sys + "/devices/pci0000:00/0000:00:04.0/usb1/1-2";
        attrs(acmdev, {{"idVendor", "2341"}, {"idProduct", "0043"}, {"product", "Uno"}});
        std::string acmif = acmdev + "/1-2:1.0";
        fs::create_directories(acmif);
        driver(acmif, "usb", "cdc_acm");
        tty("ttyACM0", acmif);
        // Virtual terminals and the console have no device: no ports.
        tty("tty0", "");
        tty("console", "");
        posix_port_roots(sys.c_str(), dev.c_str());
    }
    ~FakeHost() { posix_port_roots(nullptr, nullptr); }
};

TEST(PortList, SysfsGivesEachPortItsDriverUsbIdentityAndStableName) {
    FakeHost host;
    PlatPortInfo got[8];
    int n = plat_port_list(got, 8);
    ASSERT_EQ(n, 4);
    const std::string d = host.dev;
    std::vector<PlatPortInfo> want = {
        port((d + "/ttyACM0").c_str(), "cdc_acm", "2341:0043", "", "Uno"),
        port((d + "/ttyS0").c_str(), "serial8250"),
        port((d + "/ttyS10").c_str(), "serial8250"),
        port((d + "/ttyUSB0").c_str(), "ftdi_sio", "0403:6001", "FTDI", "FT232R USB UART", "A50285BI",
             (d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str()),
    };
    for (int i = 0; i < n; ++i) {
        std::vector<PlatPortInfo> one = {got[i]}, expected = {want[size_t(i)]};
        EXPECT_EQ(shown(one, 1), shown(expected, 1)) << "entry " << i;
    }
    // Room for fewer: as many as fit, none past them.
    PlatPortInfo two[3];
    memset(two, 0x55, sizeof two);
    EXPECT_EQ(plat_port_list(two, 2), 2);
    EXPECT_EQ(two[2].path[0], 0x55);
}

TEST(PortList, AListThatCannotBeReadWarnsAndExitsOne) {
    support::TempDir empty;
    const std::string no_sys = empty.file("no-sys");  // the roots are kept as pointers
    posix_port_roots(no_sys.c_str(), "/dev");
    PlatPortInfo got[2];
    EXPECT_EQ(plat_port_list(got, 2), -1);
    auto r = support::run_in_child([] {
        plat_con_force_raw(true);
        int result = port_list();
        plat_con_flush();
        _exit(result);
    });
    posix_port_roots(nullptr, nullptr);
    EXPECT_EQ(r.status, HOST_FAILED);
    EXPECT_EQ(r.out, "\n**Warning** Cannot list the serial ports\n");
}

// The program on this host's own sysfs: the banner, then blocks or the
// line for none, and status 0; other options (--no-flow among them) do
// not start a run.
TEST(PortList, CardupListsThisHostsPortsAndExitsZero) {
    NEED_PROGRAMS(CARDUP_BIN);
    auto r = support::run_program({CARDUP_BIN, "-p1", "--no-flow", "--list-ports", "-r9600"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string banner = "CARDUP Card Firmware Loader - Software Download Program Version ";
    ASSERT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
    std::string rest = r.out.substr(r.out.find('\n') + 1);
    if (rest == "No serial ports found\n") return;
    EXPECT_EQ(rest.rfind("/dev/", 0), 0u) << rest;
    for (size_t at = 0; at < rest.size(); at = rest.find('\n', at) + 1) {
        std::string ln = rest.substr(at, rest.find('\n', at) - at);
        EXPECT_TRUE(ln.rfind("/dev/", 0) == 0 || ln.rfind("    ", 0) == 0) << ln;
    }
    EXPECT_EQ(r.out.find("Software Download"), r.out.find("Software Download Program")) << "a run was started";
}

}  // namespace
