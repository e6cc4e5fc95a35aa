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
char PORTPATH[PLAT_PATH_MAX];
char TRACEPATH[PLAT_PATH_MAX];
char RESULTPATH[PLAT_PATH_MAX];
BYTE NOFLOW;

const char* const SWTYPEXT[3] = {"NAC", "NIC", "SDL"};
const char* const CARDTYPPREFIX[6] = {"T1", "QM", "..", "NM", "..", ".."};
// From project(VERSION) in CMakeLists.txt, the one place it is written.
const char* const CARDUP_VERSION = CARDUP_VERSION_STRING;

void PCUI_RESET(void) {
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
    memset(PORTPATH, 0, sizeof PORTPATH);
    memset(TRACEPATH, 0, sizeof TRACEPATH);
    memset(RESULTPATH, 0, sizeof RESULTPATH);
    NOFLOW = 0;
    PROGRESS_RESET();
}
