// --list-ports: the POSIX reader on a sysfs tree of real files and links
// in a scratch directory, laid out as Linux lays out a PC's UARTs, an FTDI
// adapter and a CDC-ACM modem (the formatter: tests/portable).
#include "test_port_list.h"

#include <gtest/gtest.h>

#include "platform/platform_seams.h"
#include "platform/posix/serial_posix.h"
#include "support/support.h"
#include "ui/pcui.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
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

// --list-ports in a child: what it printed, and its result as the status.
support::Output list_in_child() {
    return support::run_in_child([] {
        plat_con_force_raw(true);
        int result = port_list();
        plat_con_flush();
        _exit(result);
    });
}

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
    // Room for fewer: the first by path, none past them, the count of all.
    PlatPortInfo two[3];
    memset(two, 0x55, sizeof two);
    EXPECT_EQ(plat_port_list(two, 2), 4);
    EXPECT_EQ(std::string(two[0].path), d + "/ttyACM0");
    EXPECT_EQ(std::string(two[1].path), d + "/ttyS0");
    EXPECT_EQ(two[2].path[0], 0x55);
}

TEST(PortList, AListThatCannotBeReadWarnsAndExitsOne) {
    support::TempDir empty;
    const std::string no_sys = empty.file("no-sys");  // the roots are kept as pointers
    posix_port_roots(no_sys.c_str(), "/dev");
    PlatPortInfo got[2];
    EXPECT_EQ(plat_port_list(got, 2), -1);
    auto r = list_in_child();
    posix_port_roots(nullptr, nullptr);
    EXPECT_EQ(r.status, HOST_FAILED);
    EXPECT_EQ(r.out, "\n**Warning** Cannot list the serial ports\n");
}

// A big station: more UARTs than the list has room for, made in a shuffled
// order, so that the directory's order is none. The first by path (ttyS2
// before ttyS10) are the ones kept, and the rest are counted.
TEST(PortList, MorePortsThanRoomKeepTheFirstByPathAndCountTheRest) {
    support::TempDir dir;
    const std::string sys = dir.file("sys"), dev = dir.file("dev");  // the roots are kept as pointers
    std::vector<int> nums(70);
    std::iota(nums.begin(), nums.end(), 0);
    std::shuffle(nums.begin(), nums.end(), std::mt19937(7));
    for (int k : nums) {
        const std::string device = sys + "/devices/platform/serial8250/port" + std::to_string(k);
        const std::string tty = sys + "/class/tty/ttyS" + std::to_string(k);
        fs::create_directories(device);
        fs::create_directories(tty);
        fs::create_directory_symlink(device, tty + "/device");
    }
    posix_port_roots(sys.c_str(), dev.c_str());
    PlatPortInfo got[5];
    const int n = plat_port_list(got, 5);
    auto r = list_in_child();
    posix_port_roots(nullptr, nullptr);
    EXPECT_EQ(n, 70);
    std::string kept;
    for (const PlatPortInfo& p : got) kept += std::string(p.path).substr(dev.size() + 1) + " ";
    EXPECT_EQ(kept, "ttyS0 ttyS1 ttyS2 ttyS3 ttyS4 ");
    std::string want;
    for (int k = 0; k < 64; ++k) want += dev + "/ttyS" + std::to_string(k) + "\n";
    want += "\n**Warning** 6 more serial ports not listed\n";
    EXPECT_EQ(r.status, HOST_DONE);
    EXPECT_EQ(r.out, want);
}

// A list that could not be written (standard output on a full device) is
// no list: status 1 and a line on standard error, not a silent 0.
TEST(PortList, AListThatCannotBeWrittenFailsWithADiagnostic) {
    NEED_PROGRAMS(CARDUP_BIN);
    support::TempDir dir;
    const std::string err = dir.file("err");
    auto r = support::run_program({"/bin/sh", "-c", "exec \"$0\" --list-ports >/dev/full", CARDUP_BIN}, "", err);
    EXPECT_EQ(r.status, 1);
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "cardup: cannot write the port list to standard output\n");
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
