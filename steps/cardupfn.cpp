// The state the procedure steps share, and its reset to program start.
#include "steps/cardupfn.h"

const struct device* DevicePtr = nullptr;
BYTE CardId = 0;
DWORD WsRamBufSz = 0;
card_answer card_answer_seen = {};
const group_func* group_tables = nullptr;

void cardupfn_init(const group_func* groupfn) {
    group_tables = groupfn;
    DevicePtr = nullptr;
    CardId = 0;
    WsRamBufSz = 0;
    card_answer_seen = card_answer{};
    step_where() = run_where{PHASE_ARGS, -1, false, false};
    verify_file_reset();
}
