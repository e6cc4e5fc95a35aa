// Where the run is: the phase of each step, by table row, and the
// operation code's figure, for the result record and the progress events.
#include "steps/cardupfn.h"

#include "ui/pcui.h"

namespace {

const char* const PHASE_NAMES[PHASE_COUNT] = {"args",  "files",   "trigger", "loader", "start",
                                              "erase", "program", "crc",     "reboot"};

run_where where{PHASE_ARGS, -1, false, false};

// Indexed by fn_code. The erase and the programming are called by the
// operation code's download, which they interrupt; they set their own.
constexpr run_phase ROW_PHASE[fn_end_of_table] = {
    PHASE_FILES,     // fn_verify_file
    PHASE_TRIGGER,   // fn_trigger_sdl
    PHASE_LOADER,    // fn_dnload_bin_file
    PHASE_CRC,       // fn_calc_pgm_crc (the loader's own check is part of the loader)
    PHASE_START,     // fn_qry_ws_ram_buf_sz
    PHASE_START,     // fn_exec_loaded_pgm
    PHASE_ERASE,     // fn_erase_flash_rom
    PHASE_PROGRAM,   // fn_burn_flash_rom
    PHASE_PROGRAM,   // fn_dnload_h2b_file
    PHASE_PROGRAM,   // fn_dnload_nab_file
    PHASE_REBOOT,    // fn_reboot_nac
};
static_assert(sizeof ROW_PHASE / sizeof ROW_PHASE[0] == fn_end_of_table, "a phase for every step");

}  // namespace

const char* phase_name(run_phase phase) {
    return phase < PHASE_COUNT ? PHASE_NAMES[phase] : "";
}

run_where& step_where(void) {
    return where;
}

void step_phase_row(const primitive* row) {
    if (row->fn_code >= fn_end_of_table) return;
    const bool loader_crc = row->fn_code == fn_calc_pgm_crc && row->sw_typ == SW_SDL;
    step_phase_set(loader_crc ? PHASE_LOADER : ROW_PHASE[row->fn_code]);
}

void step_phase_set(run_phase phase) {
    if (phase == where.phase) return;
    where.phase = phase;
    progress_phase(phase_name(phase));
}

void opcode_percent_shown(int16_t percent) {
    // Bytes behind a file's trailer can take the figure past 100.
    const int16_t p = percent > 100 ? int16_t(100) : percent;
    if (p == where.percent) return;
    where.percent = p;
    progress_percent(p);
}
