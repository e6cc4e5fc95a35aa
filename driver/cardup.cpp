// CARDUP: start-up, the main loop over the procedure table, and the two
// ways out (PC_EXIT, and PC_ABORT on the break key).
#include "driver/cardup.h"

#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "hw/pctimer.h"
#include "hw/pcuart.h"
#include "platform/platform.h"
#include "protocol/pctrace.h"
#include "report/report.h"
#include "steps/cardupfn.h"
#include "ui/pcui.h"

namespace {

// Line control 3: 8 data bits, no parity, 1 stop bit.
constexpr BYTE LCR_8N1 = 3;

// The command line, host options first. Returns 0 to go on, or the
// process's exit status (the error has been printed).
int read_command_line(int argc, char** argv) {
    int host = host_args(&argc, argv);
    if (host == HOST_DONE) return 0;
    if (host == HOST_FAILED) return 1;
    int16_t code = host == HOST_GO_ON ? CMD_LINE(argc, argv) : (int16_t)host;
    if (code == 0) return -1;
    CMD_LINE_ERMSG(code);
    report_command_line(code);
    const int status = exit_status(code);
    // A record that could not be written is said on standard error; the
    // command line's own status stands.
    (void)report_write(code, status, true);
    return status;
}

// The firmware files the run reads, which no file the run writes may be.
int run_files(const char** keep) {
    static char names[SW_SDL + 1][PLAT_PATH_MAX];
    return fw_run_file_names(names, keep);
}

// --trace=FILE: a trace that cannot be written is reported and the run
// goes on without it (it is for diagnosis and changes nothing else). It is
// never one of the firmware files the run reads, nor the --result file,
// compared once both are open (the trace would empty them).
void open_trace(void) {
    if (trace_file[0] == '\0') return;
    const char* keep[SW_SDL + 1];
    const int nkeep = run_files(keep);
    const int result_h = report_result_handle();
    static const char* const result_why[] = {"it is the result file of this run"};
    const PlatOutAvoid avoid = {keep, nkeep, &result_h, result_why, 1};
    char why[256] = "";
    if (trace_open(trace_file, why, sizeof why, &avoid) != 0) {
        pc_warning("Cannot open %s: %s", trace_file, why);
        trace_file[0] = '\0';  // the run has no trace
    }
}

// --progress=FILE: events for a live view, opened by the rule of the run's
// output files, never the --result file nor the trace (their lines would
// mix with the events). A file that cannot be opened is said on standard
// error and the run goes on without events.
void open_progress(void) {
    if (host_line().progress_file[0] == '\0') return;
    const char* keep[SW_SDL + 1];
    const int nkeep = run_files(keep);
    const int handles[] = {report_result_handle(), plat_trace_handle()};
    static const char* const handle_why[] = {"it is the result file of this run", "it is the trace of this run"};
    const PlatOutAvoid avoid = {keep, nkeep, handles, handle_why, 2};
    report_progress_begin(&avoid);
}

// Runs the current group's table row by row; returns the result of the
// last step run (0 when none ran or the table ended).
int16_t run_tables(const group_func* groupfn, const step_fn* fns) {
    GROUPID = 1;
    int16_t err = 0;
    // The group switch: every table starts with the same row 0, the SDL
    // file's check, which sets GROUPID from the file's header; the table is
    // looked up afresh for each row, so row 1 on comes from that group.
    for (int16_t i = 0;; i++) {
        const primitive* row = &groupfn[GROUPID].primitive[i];
        BYTE fn_code = row->fn_code;
        if (fn_code >= fn_end_of_table || fns[fn_code] == nullptr) break;
        step_phase_row(row);
        err = fns[fn_code](row);
        if (err != 0) {
            uart_explain(err);
            ERMSG(err);
            break;
        }
    }
    return err;
}

}  // namespace

int cardup_run(int argc, char** argv, const group_func* groupfn, const step_fn* fns) {
    report_begin();
    plat_con_printf("CARDUP Card Firmware Loader - Software Download Program Version %s\n",
                    cardup_version);
    int status = read_command_line(argc, argv);
    if (status >= 0) return status;
    // Before the port is opened: no card is flashed without its record.
    if (report_open() != 0) return EXIT_NO_RECORD;
    cardupfn_init(groupfn);
    PC_INIT();
    PC_EXIT(run_tables(groupfn, fns));
}

int MAIN(int argc, char** argv) {
    // Before anything is opened: a closed standard output must not become
    // the port or the trace. Without them there is nowhere safe to write.
    if (plat_std_handles() != 0) return exit_status(ERR_IO_OPEN);
    return cardup_run(argc, argv, GROUPFN, sdl_fn);
}

void PC_INIT(void) {
    plat_break_install(PC_ABORT);
    open_trace();
    open_progress();
    TIMERSINIT();
    UART_OPEN(COMPORT, LCR_8N1, (WORD)BAUDDIV);
}

void PC_EXIT(int16_t err) {
    report_diagnose(err);
    TIMERSQUIT();
    UART_CLOSE(COMPORT);
    trace_close();
    if (err == 0) plat_con_printf("\nSoftware Download Successful!\n");
    else plat_con_printf("\nSoftware Download Unsuccessful!\n");
    // A good download whose record was lost is no success for the line.
    const int status = exit_status(err);
    if (report_write(err, status, false) != 0 && status == 0) plat_exit(EXIT_NO_RECORD);
    plat_exit(status);
}

int PC_ABORT(void) {
    report_break();
    plat_con_printf("*** Program Aborted ***\n");
    if (CURFILEHANDLE > 0) {
        int16_t er = CLOSE_FILE(CURFILEHANDLE);
        if (er != 0) ERMSG(er);
    }
    PC_EXIT(-1);
    return 0;
}
