// cardsim's settings: the card's values, the line, and the faults chosen on
// the command line.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace cardsim {

// What a request asks of the card; `Trigger` is the unframed trigger sequence.
enum class Kind { Trigger, Load, Crc, Ws, Exec, Data, Erase, Program, Reboot, Other };
constexpr int KIND_COUNT = 10;

const char* kind_name(Kind k);
bool kind_from_name(const std::string& name, Kind* k);

// Which requests a fault applies to: the N-th framed request, every request
// of one kind, or the K-th request of one kind.
struct Selector {
    enum Type { Nth, EveryOfKind, KthOfKind } type = Nth;
    Kind kind = Kind::Other;
    unsigned n = 0;
    // `number` is the process-wide number of a framed request (0 for a
    // trigger), `of_kind` its number among requests of its kind.
    bool matches(unsigned number, Kind k, unsigned of_kind) const;
};

struct Fault {
    Selector sel;
    long param = -1;  // -1: the fault's default
};

enum class Form { Auto, Records, Image };

struct Config {
    // Line and run.
    std::string link;
    bool persist = false;
    unsigned baud = 0;
    unsigned delay_ms = 0;
    unsigned slow_ms = 0;
    std::string report;
    std::string flash_out;
    unsigned idle_exit_ms = 0;
    bool verbose = false;

    // The card.
    BYTE card_id = 4;
    DWORD ram_units = 0x1000;
    DWORD ws_units = 32;
    BYTE loader_ver[3] = {1, 0, 0};
    WORD hw_rev = 2;
    DWORD flash_base = 0;
    DWORD flash_size = 0x800000;
    Form form = Form::Auto;
    int status_width = 2;
    bool exec_flag = false;
    std::vector<WORD> trigger_omit;

    // Faults.
    unsigned ignore_triggers = 0;
    std::vector<Fault> drop, corrupt, noise, status, wrong_ctl, stall, late, lose;
};

// Fills `cfg` from the arguments. Returns "" or the reason they are refused;
// *help is set when --help was given.
std::string parse_args(int argc, char** argv, Config& cfg, bool* help);

const char* usage_text();

}  // namespace cardsim
