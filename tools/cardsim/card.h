// The card itself: its resident loader and, once started, the loaded
// program. It takes one request at a time (already checked by the link) and
// gives the answer; it knows nothing of frames, sequence bits or faults.
#pragma once

#include <cstddef>
#include <vector>

#include "cardsim/flash.h"
#include "cardsim/options.h"
#include "common/types.h"

namespace cardsim {

using Bytes = std::vector<BYTE>;

struct Request {
    Kind kind = Kind::Other;
    WORD code = 0;         // control code (ctl bits 12-0)
    const BYTE* info = nullptr;
    size_t n = 0;
    int id = -1;           // the value byte of crc, erase and program requests
    unsigned number = 0;   // process-wide number of the framed request
};

struct Answer {
    WORD code = 0;         // control code of the reply
    Bytes info;
    int status = -1;       // the status it carries, -1 none
};

// What the card did in one session, for the report.
struct CardEvents {
    struct Programming {
        unsigned number;
        int status;
        size_t bytes;
    };
    std::vector<unsigned> eof_records;  // data messages taken as the host's end-of-file record
    std::vector<unsigned> erases;
    std::vector<Programming> programs;
};

enum class Check { Unchecked, Good, Bad };

class Card {
public:
    enum class Phase { Loader, Program, Rebooted };

    explicit Card(const Config& cfg);

    // The information of the answer to the trigger sequence.
    Bytes trigger_info() const;
    // The trigger wakes the resident loader, as a reset would: RAM emptied,
    // flash kept.
    void wake();

    Request classify(WORD code, const BYTE* info, size_t n) const;
    Answer execute(const Request& rq, CardEvents& ev);
    // The answer to `rq` carrying `status`, without doing anything.
    Answer refuse(const Request& rq, int status) const;

    Phase phase() const { return phase_; }
    size_t ram_bytes() const { return ram_.size(); }
    Check ram_crc() const { return ram_crc_; }
    Form form() const { return form_; }
    bool erased() const { return erased_; }
    size_t ws_bytes() const { return ws_.size(); }
    Check program_crc() const { return program_crc_; }
    // A good CRC check of the operation code came after its last programming.
    bool crc_after_program() const { return crc_after_program_; }
    const Flash& flash() const { return flash_; }
    // The --flash-out bytes and the address of the first of them.
    Bytes flash_out(DWORD* base) const;

private:
    Answer status_answer(WORD code, int status) const;
    WORD answer_code(const Request& rq) const;
    void start_program();
    int take_load(const Request& rq);
    int take_data(const Request& rq);
    int check_crc(int id);
    int erase(const Request& rq, CardEvents& ev);
    int program(const Request& rq, CardEvents& ev);
    void settle_eof(bool before_flash_request, CardEvents* ev);
    int program_work_space();

    const Config& cfg_;
    Phase phase_ = Phase::Loader;
    Bytes ram_;
    Check ram_crc_ = Check::Unchecked;
    Flash flash_;
    // Records of the programs that put data into the flash, whichever form.
    bool programmed_records_ = false;

    // The loaded program.
    Bytes ws_;
    Form form_ = Form::Auto;
    bool erased_ = false;
    WORD op_crc_ = 0;
    Check program_crc_ = Check::Unchecked;
    bool programmed_ = false;        // a programming request was taken
    bool crc_after_program_ = false;
    bool eof_pending_ = false;      // the last data message was 00 00 00 01
    unsigned eof_number_ = 0;
    bool ws_inserted_eof_ = false;  // the work space ends with the host's end-of-file record
    DWORD upper_ = 0;               // upper address from records 02 and 04
    bool file_end_ = false;         // the file's own end-of-file record was programmed
    DWORD image_next_ = 0;          // image form: offset of the next byte
};

}  // namespace cardsim
