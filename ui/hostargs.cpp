// PCUI: the options of this host ("--help", "--version", "--trace=FILE",
// "--result=FILE", "--progress=FILE", "--tag=KEY=VALUE", "--wait=SECONDS",
// "--no-flow", "--list-ports").
// They are taken out of argv before CMD_LINE runs, so that every option of
// the original tool keeps its meaning, count and order rules.
#include "ui/pcui.h"

#include "errors/pcermsg.h"

#include <cstring>

namespace {

// The port lines between the two come from the platform: they name the
// host's devices.
const char HOST_HELP_HEAD[] =
    "\n"
    "Options of this host:\n"
    " --help = this text\n"
    " --version = the program's version\n"
    " --trace=FILE = write a log of the serial line to FILE\n"
    " --result=FILE = append the run's result to FILE as one line of JSON\n"
    "   (both: a regular file, --result also a FIFO; never a .SDL/.NAC/.NIC name,\n"
    "   a symbolic link, or a link on the way that another user could have planted)\n"
    " --tag=KEY=VALUE = carry KEY=VALUE in the result (a board's serial number);\n"
    "     up to 16, keys of A-Z a-z 0-9 _ . -, values up to 200 bytes\n"
    " --progress=FILE = write the run's events to FILE (or a FIFO) as JSON lines\n"
    " --wait=SECONDS = wake the card for this long (1 to 86400; 0 until ctrl-C);\n"
    "     without it about five minutes\n"
    " --no-flow = no RTS/CTS flow control, for a cable without those lines\n"
    " --list-ports = list the serial ports (driver, USB identity, stable name)\n";

const char HOST_HELP_TAIL[] =
    "\n"
    "This version downloads no NIC operation code: no procedure names software\n"
    "type 1, so -vNI and -nNI are accepted and not used.\n"
    "\n"
    "Exit status: 0 after a successful download; otherwise the low 8 bits of\n"
    "the error code, or 3 where those are 0 or the card's status is 0x8000 or\n"
    "above (255 after ctrl-C; after a command line error the low 8 bits of its\n"
    "code, never 0). 100: the --result record could not be written (a file\n"
    "that cannot be opened stops the run before the port is opened).\n";

const char TRACE_OPT[] = "--trace=";
const char RESULT_OPT[] = "--result=";
const char PROGRESS_OPT[] = "--progress=";
const char TAG_OPT[] = "--tag=";
const char WAIT_OPT[] = "--wait=";

bool is_host_arg(const char* a) { return a[0] == '-' && a[1] == '-'; }

// "--name=FILE" into `out` (PLAT_PATH_MAX bytes). Returns 1 when `a` is
// that option with a file that fits, -1 when it is the option without one
// or with one too long, 0 when it is another argument.
template <size_t N>
int path_option(const char* a, const char (&opt)[N], char* out) {
    if (strncmp(a, opt, N - 1) != 0) return 0;
    const char* file = a + N - 1;
    if (file[0] == '\0' || strlen(file) >= PLAT_PATH_MAX) return -1;
    strcpy(out, file);
    return 1;
}

// "--name=VALUE" handed to `take`. Returns 1 when `a` is that option and
// `take` took its value, -1 when it refused it, 0 for another argument.
template <size_t N>
int value_option(const char* a, const char (&opt)[N], int (*take)(const char*)) {
    if (strncmp(a, opt, N - 1) != 0) return 0;
    return take(a + N - 1) == 0 ? 1 : -1;
}

}  // namespace

int host_args(int* argc, char** argv) {
    bool help = false, version = false, list = false, unknown = false;
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        const char* a = argv[i];
        if (!is_host_arg(a)) {
            argv[kept++] = argv[i];
            continue;
        }
        if (strcmp(a, "--help") == 0) help = true;
        else if (strcmp(a, "--version") == 0) version = true;
        else if (strcmp(a, "--list-ports") == 0) list = true;
        else if (strcmp(a, "--no-flow") == 0) no_flow = 1;
        else if (int t = path_option(a, TRACE_OPT, trace_file)) unknown |= t < 0;
        else if (int r = path_option(a, RESULT_OPT, result_file)) unknown |= r < 0;
        else if (int p = path_option(a, PROGRESS_OPT, host_line().progress_file)) unknown |= p < 0;
        else if (int g = value_option(a, TAG_OPT, host_tag)) unknown |= g < 0;
        else if (int w = value_option(a, WAIT_OPT, host_wait)) unknown |= w < 0;
        else unknown = true;
    }
    if (kept < *argc) argv[kept] = nullptr;
    *argc = kept;
    if (unknown) return ERR_CMD_INVALID;
    if (help) {
        print_usage();
        plat_con_write(HOST_HELP_HEAD, sizeof HOST_HELP_HEAD - 1);
        plat_con_write(plat_port_help(), strlen(plat_port_help()));
        plat_con_write(HOST_HELP_TAIL, sizeof HOST_HELP_TAIL - 1);
        return HOST_DONE;
    }
    if (version) {
        plat_con_printf("cardup %s\n", cardup_version);
        return HOST_DONE;
    }
    if (list) return port_list();
    return HOST_GO_ON;
}
