// PCUI: the run settings and the tables of the module.
#include "ui/pcui.h"

#include <cstring>

BYTE COMPORT;
int16_t BAUDDIV;
char DIRPATH[PLAT_PATH_MAX];
char FNPREFIX[3][3];
BYTE SWVER[3][3];
WORD ARGMSK;
BYTE CARDTYPE;
BYTE FORCEDNLOAD;
BYTE GROUPID;
BYTE CARDLIST[15];
char port_path[PLAT_PATH_MAX];
char trace_file[PLAT_PATH_MAX];
char result_file[PLAT_PATH_MAX];
BYTE no_flow;

namespace {

line_settings line{{}, {}, 0, WAIT_TABLE};

}  // namespace

line_settings& host_line(void) {
    return line;
}

const char* const SWTYPEXT[3] = {"NAC", "NIC", "SDL"};
const char* const CARDTYPPREFIX[6] = {"T1", "QM", "..", "NM", "..", ".."};
// From project(VERSION) in CMakeLists.txt, the one place it is written.
const char* const cardup_version = CARDUP_VERSION_STRING;

void pcui_reset(void) {
    COMPORT = 0;
    BAUDDIV = 0;
    memset(DIRPATH, 0, sizeof DIRPATH);
    memset(FNPREFIX, 0, sizeof FNPREFIX);
    memset(SWVER, 0, sizeof SWVER);
    ARGMSK = 0;
    CARDTYPE = 0;
    FORCEDNLOAD = 0;
    GROUPID = 0;
    memset(CARDLIST, 0, sizeof CARDLIST);
    memset(port_path, 0, sizeof port_path);
    memset(trace_file, 0, sizeof trace_file);
    memset(result_file, 0, sizeof result_file);
    no_flow = 0;
    memset(&line, 0, sizeof line);
    line.wait_s = WAIT_TABLE;
    progress_reset();
    progress_close();
}
