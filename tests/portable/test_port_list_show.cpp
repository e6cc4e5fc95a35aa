// --list-ports: the formatter both hosts share, fed with port entries (the
// POSIX reader: tests/posix/test_port_list.cpp).
#include "test_port_list.h"

#include <gtest/gtest.h>

using portlisttest::port;
using portlisttest::shown;

namespace {

TEST(PortList, BlocksShowTheKnownFieldsInTheirOrder) {
    const PlatPortInfo ftdi = port("/dev/ttyUSB0", "ftdi_sio", "0403:6001", "FTDI", "FT232R USB UART", "A50285BI",
                                   "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // The five empty strings stand for the USB id, maker, product, serial and stable name, none of
    // which may print a line. The name is the last argument here but the first line under the
    // path.
    const PlatPortInfo com3 = port("COM3", "usbser", "", "", "", "", "", "USB Serial Port (COM3)");
    const struct {
        const char* what;
        std::vector<PlatPortInfo> ports;
        // The number of ports the host reports, apart from the entries passed in: 5 with two
        // entries gives 5 - 2 = 3 left out, 0 means none, and -1 means the listing failed.
        int n;
        // The whole output, compared byte for byte. Only the control byte itself turns into '?':
        // in "Acme\x1b[2J" the printable "[2J" stays, but without its escape byte a terminal no
        // longer obeys it.
        std::string want;
    } cases[] = {
        {"a USB adapter, every field",
         {ftdi},
         1,
         "/dev/ttyUSB0\n"
         "    driver: ftdi_sio\n"
         "    usb: 0403:6001\n"
         "    manufacturer: FTDI\n"
         "    product: FT232R USB UART\n"
         "    serial: A50285BI\n"
         "    stable name: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"},
        {"a UART, an empty field left out, the name first",
         {port("/dev/ttyS0", "serial8250"), com3},
         2,
         "/dev/ttyS0\n"
         "    driver: serial8250\n"
         "COM3\n"
         "    name: USB Serial Port (COM3)\n"
         "    driver: usbser\n"},
        {"a port the host knows nothing more of", {port("/dev/ttyS4")}, 1, "/dev/ttyS4\n"},
        {"a device's strings with control characters: each one a '?'",
         {port("/dev/ttyUSB1", "ftdi_sio", "0403:6001", "Acme\x1b[2J", "Two\nLines\x7f", "\t1")},
         1,
         "/dev/ttyUSB1\n"
         "    driver: ftdi_sio\n"
         "    usb: 0403:6001\n"
         "    manufacturer: Acme?[2J\n"
         "    product: Two?Lines?\n"
         "    serial: ?1\n"},
        {"more ports than room: those that fit, then how many were left out",
         {port("/dev/ttyS0"), port("/dev/ttyS1")},
         5,
         "/dev/ttyS0\n"
         "/dev/ttyS1\n"
         "\n**Warning** 3 more serial ports not listed\n"},
        {"no ports", {}, 0, "No serial ports found\n"},
        {"a list that cannot be read", {}, -1, "\n**Warning** Cannot list the serial ports\n"},
    };
    // The last two cases pass an empty vector, whose data() may be null, so the formatter has to
    // decide by the counts alone.
    for (const auto& c : cases) EXPECT_EQ(shown(c.ports, c.n), c.want) << c.what;
}

}  // namespace
