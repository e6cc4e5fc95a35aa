// The command line: host_args, then CMD_LINE, over any argument list. The
// input is the arguments after the program name, separated by zero bytes.
// The result must be one of the command-line codes, and an accepted command
// line must leave run settings that the rest of the program can rely on.
#include "harness.h"
#include "errors/pcermsg.h"
#include "ui/pcui.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool is_cmd_code(int r) {
    static const int codes[] = {ERR_CMD_COM_PORT, ERR_CMD_BAUD_RATE, ERR_CMD_VERSION, ERR_CMD_CARD_TYPE,
                                ERR_CMD_DIRECTORY, ERR_CMD_PREFIX, ERR_CMD_MISSING, ERR_CMD_TOO_FEW,
                                ERR_CMD_INVALID};
    for (int c : codes)
        if (r == c) return true;
    return false;
}

bool terminated(const char* s, size_t size) { return memchr(s, 0, size) != nullptr; }

void check_settings() {
    fuzz::check((ARGMSK & ARG_REQUIRED) == ARG_REQUIRED, "accepted without the required options");
    fuzz::check(COMPORT >= 1 && COMPORT <= 4, "port number out of range");
    fuzz::check(BAUDDIV == 48 || BAUDDIV == 12 || BAUDDIV == 6 || BAUDDIV == 3 || BAUDDIV == 2, "bad divisor");
    // An empty -d is allowed: the root, as on the original host.
    fuzz::check(terminated(DIRPATH, sizeof DIRPATH), "directory not terminated");
    fuzz::check(terminated(port_path, sizeof port_path) && terminated(trace_file, sizeof trace_file) &&
                    terminated(result_file, sizeof result_file),
                "host path");
    for (int t = 0; t < 3; t++) {
        fuzz::check(terminated(FNPREFIX[t], sizeof FNPREFIX[t]), "prefix not terminated");
        for (int k = 0; k < 3; k++) fuzz::check(SWVER[t][k] <= 99, "version part above 99");
    }
    fuzz::check(strlen(FNPREFIX[SW_SDL]) >= 1, "no loader prefix");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // --help and --version print.
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each argument in a block of its own, so that AddressSanitizer sees a
    // read past its terminator.
    std::vector<std::vector<char>> args = {{'c', 'a', 'r', 'd', 'u', 'p', 0}};
    std::vector<char> cur;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            cur.push_back(0);
            args.push_back(cur);
            cur.clear();
            if (args.size() > 64) return -1;
        } else {
            cur.push_back(char(data[i]));
        }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(args.size());

    pcui_reset();
    int h = host_args(&argc, argv.data());
    fuzz::check(argc >= 1 && argc <= int(args.size()), "host_args left a bad count");
    if (h == HOST_DONE) return 0;
    if (h != HOST_GO_ON) {
        fuzz::check_eq(h, ERR_CMD_INVALID, "host_args result");
        return 0;
    }
    int16_t r = CMD_LINE(argc, argv.data());
    if (r == 0) check_settings();
    else fuzz::check(is_cmd_code(r), "CMD_LINE returned no command-line code");
    return 0;
}
