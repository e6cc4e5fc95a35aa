// The serial ports of this computer, for --list-ports: the ports the
// system has mapped (HARDWARE\DEVICEMAP\SERIALCOMM: one value per present
// port, its data the name "COMn"), and from SetupAPI, where the port's
// device is found there, its friendly name, its driver (the service) and,
// for a USB device, vendor:product and serial number from the instance ID
// of the USB device it belongs to. Under Wine SetupAPI knows little of the
// ports: those fields then stay "".
//
// SetupAPI and the configuration manager are loaded for the list alone:
// imported, they were loaded by every run at its start (under Wine with the
// DLLs they need, several milliseconds of CPU). A system that cannot give
// them leaves those fields "" too.
#include "platform/platform.h"
#include "platform/common/portkeep.h"
#include "platform/win/win.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The device headers under the same DWORD name as win.h gives windows.h.
#define DWORD WIN32_DWORD
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#undef DWORD

namespace {

// How far up from the port's device the USB device is looked for (the port
// of an FTDI chip: FTDIBUS child, then the USB device; of a composite
// device: the interface, then the device).
constexpr int USB_LEVELS = 3;

// The device calls the list makes, bound at its first use.
struct DevApi {
    decltype(&SetupDiGetClassDevsA) get_class_devs;
    decltype(&SetupDiEnumDeviceInfo) enum_device;
    decltype(&SetupDiOpenDevRegKey) open_dev_key;
    decltype(&SetupDiGetDeviceRegistryPropertyA) get_property;
    decltype(&SetupDiDestroyDeviceInfoList) destroy_list;
    decltype(&CM_Get_Device_IDA) get_device_id;
    decltype(&CM_Get_Parent) get_parent;
};

DevApi api;

template <class F>
bool bind(HMODULE dll, const char* name, F* f) {
    *f = dll ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
    return *f != nullptr;
}

// From the system directory only, never a DLL of that name beside the
// program or in the current directory. True when every call is bound.
bool load_dev_api() {
    static int loaded = -1;
    if (loaded >= 0) return loaded == 1;
    HMODULE setup = LoadLibraryExA("setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE cm = LoadLibraryExA("cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    bool ok = bind(setup, "SetupDiGetClassDevsA", &api.get_class_devs) &&
              bind(setup, "SetupDiEnumDeviceInfo", &api.enum_device) &&
              bind(setup, "SetupDiOpenDevRegKey", &api.open_dev_key) &&
              bind(setup, "SetupDiGetDeviceRegistryPropertyA", &api.get_property) &&
              bind(setup, "SetupDiDestroyDeviceInfoList", &api.destroy_list) &&
              bind(cm, "CM_Get_Device_IDA", &api.get_device_id) &&
              bind(cm, "CM_Get_Parent", &api.get_parent);
    loaded = ok ? 1 : 0;
    return ok;
}

void copy(char* out, size_t size, const char* s) {
    snprintf(out, size, "%s", s);
}

// Natural order: "COM2" before "COM10".
int by_path(const void* a, const void* b) {
    const char* x = static_cast<const PlatPortInfo*>(a)->path;
    const char* y = static_cast<const PlatPortInfo*>(b)->path;
    size_t px = strcspn(x, "0123456789");
    size_t py = strcspn(y, "0123456789");
    if (px != py || strncmp(x, y, px) != 0) return strcmp(x, y);
    long nx = atol(x + px);
    long ny = atol(y + py);
    if (nx != ny) return nx < ny ? -1 : 1;
    return strcmp(x, y);
}

// A USB device instance ID "USB\VID_0403&PID_6001\A50285BI": vendor:product
// into `usb`, the serial number (the last part, when the device has one:
// an ID that Windows made up holds '&') into `serial`. False for another ID,
// or a USB interface ("...&MI_00"), whose parent is the device.
bool usb_ids(const char* id, PlatPortInfo& info) {
    unsigned vid = 0;
    unsigned pid = 0;
    if (_strnicmp(id, "USB\\VID_", 8) != 0) return false;
    const char* tail = strchr(id + 4, '\\');
    if (!tail) return false;
    char mid[64];
    snprintf(mid, sizeof mid, "%.*s", int(tail - (id + 4)), id + 4);
    for (char* c = mid; *c; c++) *c = char(toupper((unsigned char)*c));
    if (strstr(mid, "&MI_")) return false;
    if (sscanf(mid, "VID_%4x&PID_%4x", &vid, &pid) != 2) return false;
    snprintf(info.usb_id, sizeof info.usb_id, "%04x:%04x", vid, pid);
    if (tail[1] != '\0' && !strchr(tail + 1, '&')) copy(info.serial, sizeof info.serial, tail + 1);
    return true;
}

void usb_of(DEVINST dev, PlatPortInfo& info) {
    for (int level = 0; level < USB_LEVELS; level++) {
        char id[MAX_DEVICE_ID_LEN + 1];
        if (api.get_device_id(dev, id, sizeof id, 0) != CR_SUCCESS) return;
        if (usb_ids(id, info)) return;
        DEVINST parent;
        if (api.get_parent(&parent, dev, 0) != CR_SUCCESS) return;
        dev = parent;
    }
}

void property(HDEVINFO set, SP_DEVINFO_DATA& dev, ULONG prop, char* out, size_t size) {
    BYTE buf[256];
    ULONG type = 0;
    if (api.get_property(set, &dev, prop, &type, buf, sizeof buf - 1, nullptr) &&
        type == REG_SZ) {
        buf[sizeof buf - 1] = 0;
        copy(out, size, reinterpret_cast<char*>(buf));
    }
}

// The "PortName" of the device's own key: the COM name it was given.
bool port_name_of(HDEVINFO set, SP_DEVINFO_DATA& dev, char* name, ULONG size) {
    HKEY key = api.open_dev_key(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return false;
    ULONG type = 0;
    ULONG n = size - 1;
    bool ok = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &n) ==
                  ERROR_SUCCESS && type == REG_SZ;
    RegCloseKey(key);
    if (ok) name[n < size ? n : size - 1] = '\0';
    return ok;
}

// Adds what SetupAPI knows of the ports in `out`.
void describe(PlatPortInfo* out, int count) {
    if (!load_dev_api()) return;
    HDEVINFO set = api.get_class_devs(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    for (ULONG i = 0; api.enum_device(set, i, &dev); i++) {
        char name[64];
        if (!port_name_of(set, dev, name, sizeof name)) continue;
        for (int k = 0; k < count; k++) {
            if (_stricmp(out[k].path, name) != 0) continue;
            property(set, dev, SPDRP_FRIENDLYNAME, out[k].name, sizeof out[k].name);
            property(set, dev, SPDRP_SERVICE, out[k].driver, sizeof out[k].driver);
            usb_of(dev.DevInst, out[k]);
        }
    }
    api.destroy_list(set);
}

}  // namespace

int plat_port_list(PlatPortInfo* out, int max) {
    HKEY key;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    // No key at all: no serial port was ever mapped on this computer.
    if (r == ERROR_FILE_NOT_FOUND) return 0;
    if (r != ERROR_SUCCESS) return -1;
    int total = 0;
    int kept = 0;
    PlatPortInfo one;
    // The registry gives the values in no order: each is looked at, so
    // that the first by path are kept when there are more than `max`.
    for (ULONG i = 0;; i++) {
        char value[256];
        char data[128];
        ULONG vn = sizeof value;
        ULONG dn = sizeof data - 1;
        ULONG type = 0;
        r = RegEnumValueA(key, i, value, &vn, nullptr, &type, reinterpret_cast<BYTE*>(data), &dn);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) {
            if (r == ERROR_MORE_DATA) continue;   // no COM name is that long
            RegCloseKey(key);
            return -1;
        }
        if (type != REG_SZ || dn == 0) continue;
        data[dn < sizeof data ? dn : sizeof data - 1] = '\0';
        one = PlatPortInfo{};
        copy(one.path, sizeof one.path, data);
        total++;
        kept = port_keep(out, max, kept, one, by_path);
    }
    RegCloseKey(key);
    describe(out, kept);
    return total;
}
