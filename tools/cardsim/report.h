// What the simulator saw, session by session, and the --report JSON.
#pragma once

#include <string>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/options.h"

namespace cardsim {

struct TriggerRec {
    unsigned n = 0;
    double t = 0;
    size_t bytes = 0;
    bool answered = false;
    size_t reply = 0;
    double t_reply = -1;  // -1: none
    std::vector<std::string> faults;
};

struct RequestRec {
    unsigned n = 0;
    double t = 0;
    Kind kind = Kind::Other;
    int id = -1;
    int seq = 0;
    size_t info = 0;
    size_t frame = 0;
    bool repeat = false;
    int status = -1;  // -1: the answer has no status
    size_t reply = 0;
    double t_reply = -1;
    std::vector<std::string> faults;
};

struct Wire {
    size_t host_frame_bytes = 0;
    size_t host_trigger_bytes = 0;
    size_t host_other_bytes = 0;
    size_t host_lost_bytes = 0;   // frames --lose took off the line
    size_t card_frame_bytes = 0;
    size_t card_noise_bytes = 0;
    double first_trigger_t = -1;
    double reboot_t = -1;
};

struct Session {
    unsigned index = 1;
    std::vector<TriggerRec> triggers;
    std::vector<RequestRec> requests;
    std::vector<unsigned> repeats;
    std::vector<unsigned> lost;   // numbers of the framed requests lost on the line
    CardEvents card;
    Wire wire;
    std::string end = "open";
    std::string state;  // the card's state when the session closed ("" while open)
};

// The card's state as the report shows it.
std::string card_state_json(const Card& card);

// The whole report: the settings, every session, and the flash summary.
std::string report_json(const Config& cfg, const std::vector<Session>& sessions, const Card& card,
                        DWORD out_base, size_t out_bytes);

}  // namespace cardsim
