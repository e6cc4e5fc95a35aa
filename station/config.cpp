/*
 * Turns the argument vector into a filled Config or a refusal with its reason in *why.
 * parse_config walks the arguments up to "--", matching each against a table whose entries store
 * and check one value; what follows "--" is kept word for word as the firmware options. Rules that
 * span several options wait for settle, which runs once everything is read, so the order of
 * options on the command line does not matter to them. The Config is written as parsing proceeds,
 * so after a refusal it may be half filled.
 */
#include "config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <arpa/inet.h>
#include <unistd.h>

#include "text.h"

namespace station {

namespace {

// Plain text, not built from OPTIONS or settle: an option or default changed there has to be
// changed here as well.
const char HELP[] =
    "Usage: cardstation [OPTIONS] -- CARDUP-FIRMWARE-OPTIONS...\n"
    "       cardstation report --db=FILE [--lot=L] [--since=DATE]\n"
    "\n"
    "Runs one cardup per port, started by the operator, watched on a local web\n"
    "page and on the terminal; every run goes into an SQLite database.\n"
    "\n"
    "Ports (each may be given more than once):\n"
    "  --port=DEVICE         a serial device by its path\n"
    "  --port-glob=PATTERN   every device a glob names (/dev/serial/by-id/usb-FTDI*)\n"
    "  --usb=VID:PID         every port of a USB adapter of that vendor and product\n"
    "Station:\n"
    "  --dir=DIR             result file, logs and traces of the runs (default station)\n"
    "  --db=FILE             the database (default DIR/station.db)\n"
    "  --station=NAME        the station's tag (default the host's name)\n"
    "  --lot=LOT             the lot's tag\n"
    "  --operator=NAME       the operator's tag\n"
    "  --cardup=PATH         the cardup program (default beside cardstation, else PATH)\n"
    "  --stop-grace=SECONDS  after Stop, kill a cardup that has not ended (default 10)\n"
    "  --view=auto|table|lines|none  the terminal view (auto: table on a terminal)\n"
    "Page:\n"
    "  --listen=ADDRESS      the page's address (default 127.0.0.1)\n"
    "  --http-port=N         the page's TCP port (default 8080; 0: a free one)\n"
    "  --no-page             no page: the terminal view alone\n"
    "  --token-file=FILE     the access token (needed for an address not local)\n"
    "Other:\n"
    "  --help                this text\n"
    "  --version             the version\n"
    "\n"
    "After \"--\": cardup's firmware options (-r, -vSD, -vNA, -nSD, -nNA, -d,\n"
    "-ignoreCardID, --no-flow); the station adds -p, --wait=0, --progress,\n"
    "--result, --trace and the tags.\n";

// The "=" takes part in the match: without it "--port" would also be a prefix of
// "--port-glob=...".
struct Option {
    const char* name;  // with "=" when it takes a value
    std::function<bool(Config*, const std::string&)> take;
};

// Takes decimal digits only, so a sign or a blank is refused. On refusal *out keeps its earlier
// value.
bool to_int(const std::string& s, int lo, int hi, int* out) {
    // Nine digits at most: 999999999 still fits a 32-bit int, so atoi below cannot overflow.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    int v = std::atoi(s.c_str());
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Four hex digits, a colon, four hex digits: "0403:6001" passes, "403:6001" is one character short
// and fails.
bool usb_id_ok(const std::string& s) {
    if (s.size() != 9 || s[4] != ':') return false;
    for (size_t i = 0; i < 9; i++)
        if (i != 4 && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Works on its own copy. The cast matters because tolower is undefined for a negative char.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The string entries store first and return the verdict afterwards, so a refused value is left in
// the Config; parse_config ends there. Ports, globs and USB ids accumulate, while for the other
// options the last one given wins.
const Option OPTIONS[] = {
    {"--port=", [](Config* c, const std::string& v) { c->devices.push_back(v); return !v.empty(); }},
    {"--port-glob=", [](Config* c, const std::string& v) { c->globs.push_back(v); return !v.empty(); }},
    {"--usb=", [](Config* c, const std::string& v) { c->usb_ids.push_back(lower(v)); return usb_id_ok(v); }},
    {"--dir=", [](Config* c, const std::string& v) { c->dir = v; return !v.empty(); }},
    {"--db=", [](Config* c, const std::string& v) { c->db = v; return !v.empty(); }},
    {"--station=", [](Config* c, const std::string& v) { c->station = v; return tag_value_ok(v); }},
    {"--lot=", [](Config* c, const std::string& v) { c->lot = v; return tag_value_ok(v); }},
    {"--operator=", [](Config* c, const std::string& v) { c->operator_name = v; return tag_value_ok(v); }},
    {"--cardup=", [](Config* c, const std::string& v) { c->cardup = v; return !v.empty(); }},
    {"--stop-grace=", [](Config* c, const std::string& v) { return to_int(v, 1, 3600, &c->stop_grace_s); }},
    {"--view=", [](Config* c, const std::string& v) {
         c->view = v;
         return v == "auto" || v == "table" || v == "lines" || v == "none";
     }},
    {"--listen=", [](Config* c, const std::string& v) { c->listen = v; return !v.empty(); }},
    {"--http-port=", [](Config* c, const std::string& v) { return to_int(v, 0, 65535, &c->http_port); }},
    {"--token-file=", [](Config* c, const std::string& v) { c->token_file = v; return !v.empty(); }},
};

// The token: the file's first line, at least 16 printable characters.
bool read_token(Config* c, std::string* why) {
    std::ifstream in(c->token_file);
    // getline drops only the line feed, so a file with CRLF line ends leaves a '\r' for the loop
    // below to trim. An empty file fails here, an empty first line at the length check.
    if (!in || !std::getline(in, c->token)) {
        *why = "cannot read the token file " + c->token_file;
        return false;
    }
    while (!c->token.empty() && (c->token.back() == '\r' || c->token.back() == ' ')) c->token.pop_back();
    bool printable = true;
    // Blanks inside the token and bytes from 0x7F up are refused, whether char is signed or not.
    for (char ch : c->token) printable = printable && ch > ' ' && ch < 0x7F;
    if (c->token.size() < 16 || !printable) {
        *why = "the token in " + c->token_file + " must be at least 16 printable characters";
        return false;
    }
    return true;
}

// The firmware options: what the station adds itself may not be among them.
bool firmware_ok(const std::vector<std::string>& fw, std::string* why) {
    for (const std::string& a : fw) {
        bool host = a.rfind("--", 0) == 0;
        // rfind at position 0 is a prefix test, so "-p3" is caught as well as "-p".
        if ((host && a != "--no-flow") || a.rfind("-p", 0) == 0 || a.rfind("-P", 0) == 0) {
            *why = "the station sets " + a.substr(0, a.find('=')) + " itself; give only firmware options after --";
            return false;
        }
    }
    if (fw.empty()) *why = "no firmware options after --";
    return !fw.empty();
}

// Defaults that depend on what was given.
bool settle(Config* c, std::string* why) {
    // Derived only now, when the directory is final: --dir=/a gives /a/station.db even if it came
    // last.
    if (c->db.empty()) c->db = c->dir + "/station.db";
    if (c->station.empty()) {
        char host[256] = "";
        // One byte less than the buffer, which starts zeroed, so a truncated name still ends in a
        // zero.
        gethostname(host, sizeof host - 1);
        c->station = tag_value_ok(host) ? host : "station";
    }
    if (c->devices.empty() && c->globs.empty() && c->usb_ids.empty()) {
        *why = "no port: give --port, --port-glob or --usb";
        return false;
    }
    // Must come before the address check, which looks at the token read here. A token file that
    // was named has to be valid even with --no-page or a local address.
    if (!c->token_file.empty() && !read_token(c, why)) return false;
    if (c->page && !loopback_address(c->listen) && c->token.empty()) {
        *why = "the page on " + c->listen + " (not a local address) needs --token-file";
        return false;
    }
    return firmware_ok(c->firmware, why);
}

}  // namespace

bool loopback_address(const std::string& addr) {
    // A name that begins "127." is not an address (127.0.0.1.evil.example).
    in_addr v4{};
    return addr == "localhost" || addr == "::1" ||
           (inet_pton(AF_INET, addr.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

const char* station_help() { return HELP; }

int parse_config(int argc, char** argv, Config* c, std::string* why) {
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") break;
        // Acted on as soon as it is met: later arguments are not looked at, but a bad one before
        // it has already refused the run.
        if (a == "--help") {
            std::fputs(HELP, stdout);
            return CONFIG_DONE;
        }
        if (a == "--no-page") {
            c->page = false;
            continue;
        }
        if (a == "--version") {
            std::printf("cardstation %s\n", CARDUP_VERSION_STRING);
            return CONFIG_DONE;
        }
        const Option* hit = nullptr;
        for (const Option& o : OPTIONS)
            if (a.rfind(o.name, 0) == 0) hit = &o;
        if (hit == nullptr) {
            *why = "unknown option " + a + " (see --help)";
            return CONFIG_REFUSED;
        }
        // The value is all that follows the name, so "--lot=A=B" yields "A=B" and "--lot=" an
        // empty string.
        if (!hit->take(c, a.substr(std::string(hit->name).size()))) {
            *why = "bad value: " + a;
            return CONFIG_REFUSED;
        }
    }
    // Steps over the "--". Without one, i is already argc, nothing is copied, and settle refuses
    // the empty list.
    for (i++; i < argc; i++) c->firmware.push_back(argv[i]);
    return settle(c, why) ? CONFIG_RUN : CONFIG_REFUSED;
}

}  // namespace station
