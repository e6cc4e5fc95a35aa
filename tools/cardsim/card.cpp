/*
 * Simulates the card's side of a firmware download, with its RAM, work space and flash. A message
 * becomes a Request in classify(), and execute() carries it out or refuse() answers it with a
 * status alone. Data sent in the loader phase collect in RAM; after an execute request they go to
 * the work space, which each accepted programming request empties into the flash. Programming
 * needs an erase since the last program start. The CRC over the program's data runs along as they
 * arrive, across all work spaces.
 */
#include "cardsim/card.h"

#include <cstring>

#include "crc/pccrc.h"
#include "errors/pcermsg.h"
#include "protocol/pcomapi.h"

namespace cardsim {

namespace {

constexpr DWORD UNIT = 128;  // the card counts RAM in units of 128 bytes
const BYTE EOF_RECORD[4] = {0x00, 0x00, 0x00, 0x01};

void put_word(Bytes& out, WORD w) {
    out.push_back(static_cast<BYTE>(w & 0xFF));
    out.push_back(static_cast<BYTE>(w >> 8));
}

// An item with data: indicator, length byte, the value little-endian.
void put_item(Bytes& out, WORD ind, unsigned long value, int width) {
    put_word(out, ind);
    out.push_back(static_cast<BYTE>(width));
    for (int i = 0; i < width; i++) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

bool is_omitted(const Config& cfg, WORD ind) {
    for (WORD w : cfg.trigger_omit) {
        if (w == ind) return true;
    }
    return false;
}

}  // namespace

Card::Card(const Config& cfg) : cfg_(cfg), flash_(cfg.flash_base, cfg.flash_size) {}

Bytes Card::trigger_info() const {
    Bytes out;
    // This item is an indicator with the flag bit alone; no length or value follows it.
    if (!is_omitted(cfg_, IND_TRIGGER_SDL)) put_word(out, IND_TRIGGER_SDL | IND_FLAG_BIT);
    if (!is_omitted(cfg_, IND_CARD_ID)) put_item(out, IND_CARD_ID, cfg_.card_id, 1);
    if (!is_omitted(cfg_, IND_TOTAL_RAM_BUF_SZ)) {
        put_item(out, IND_TOTAL_RAM_BUF_SZ, cfg_.ram_units, 4);
    }
    if (!is_omitted(cfg_, IND_LOADER_SW_VER)) {
        put_word(out, IND_LOADER_SW_VER);
        out.push_back(3);
        out.insert(out.end(), cfg_.loader_ver, cfg_.loader_ver + 3);
    }
    if (!is_omitted(cfg_, IND_HW_REV)) put_item(out, IND_HW_REV, cfg_.hw_rev, 2);
    return out;
}

// Loses the loaded program but leaves the flash as it was.
void Card::wake() {
    phase_ = Phase::Loader;
    ram_.clear();
    ram_crc_ = Check::Unchecked;
    start_program();
}

// The same CTL_DATA message is a load or program data depending on the phase, so a message has to
// be classified in the phase it arrives in. The Request keeps the info pointer without copying the
// bytes, so the buffer must outlive its execution.
Request Card::classify(WORD code, const BYTE* info, size_t n) const {
    Request rq;
    rq.code = code;
    rq.info = info;
    rq.n = n;
    if (code == CTL_DATA) {
        rq.kind = phase_ == Phase::Program ? Kind::Data : Kind::Load;
        return rq;
    }
    if (n < 2 || (code != CTL_CMD && code != CTL_QUERY)) return rq;
    WORD ind = static_cast<WORD>((info[0] | (info[1] << 8)) & IND_MASK);
    bool flag = (info[1] & 0x80) != 0;
    // Four bytes are the least that hold an indicator, a length and one value byte. Only the first
    // value byte becomes the id.
    if (!flag && n >= 4 && info[2] >= 1) rq.id = info[3];
    if (code == CTL_QUERY) {
        if (ind == IND_WS_RAM_BUF_SZ) rq.kind = Kind::Ws;
        return rq;
    }
    switch (ind) {
    case IND_CALC_PGM_CRC: rq.kind = Kind::Crc; break;
    case IND_EXEC_LOADED_PGM: rq.kind = Kind::Exec; break;
    case IND_ERASE_FLASH_ROM: rq.kind = Kind::Erase; break;
    case IND_BURN_FLASH_ROM: rq.kind = Kind::Program; break;
    case IND_REBOOT: rq.kind = Kind::Reboot; break;
    default: break;
    }
    return rq;
}

WORD Card::answer_code(const Request& rq) const {
    switch (rq.kind) {
    case Kind::Ws: return CTL_QUERY;
    case Kind::Load:
    case Kind::Data: return CTL_DATA;
    case Kind::Other: return rq.code;
    default: return CTL_CMD;
    }
}

Answer Card::status_answer(WORD code, int status) const {
    Answer a;
    a.code = code;
    a.status = status;
    put_item(a.info, IND_STATUS, static_cast<unsigned long>(status), cfg_.status_width);
    return a;
}

Answer Card::refuse(const Request& rq, int status) const {
    return status_answer(answer_code(rq), status);
}

Answer Card::execute(const Request& rq, CardEvents& ev) {
    // A CRC request with id 0 checks the loaded RAM and is valid in the loader phase; id 1 checks
    // the program's data and is not.
    bool program_only = rq.kind == Kind::Erase || rq.kind == Kind::Program ||
                        rq.kind == Kind::Reboot || (rq.kind == Kind::Crc && rq.id == 1);
    if (program_only && phase_ != Phase::Program) {
        return status_answer(answer_code(rq), ERR_NAC_NEED_EXEC);
    }
    switch (rq.kind) {
    case Kind::Load: return status_answer(CTL_DATA, take_load(rq));
    case Kind::Data: return status_answer(CTL_DATA, take_data(rq));
    case Kind::Crc: return status_answer(CTL_CMD, check_crc(rq.id));
    case Kind::Ws: {
        Answer a;
        a.code = CTL_QUERY;
        put_item(a.info, IND_WS_RAM_BUF_SZ, cfg_.ws_units, 4);
        return a;
    }
    case Kind::Exec: {
        if (ram_.empty()) return status_answer(CTL_CMD, ERR_NAC_NEED_EXEC);
        start_program();
        phase_ = Phase::Program;
        if (!cfg_.exec_flag) return status_answer(CTL_CMD, 0);
        Answer a;
        a.code = CTL_CMD;
        a.status = 0;
        put_word(a.info, IND_STATUS | IND_FLAG_BIT);
        return a;
    }
    case Kind::Erase: return status_answer(CTL_CMD, erase(rq, ev));
    case Kind::Program: return status_answer(CTL_CMD, program(rq, ev));
    case Kind::Reboot:
        phase_ = Phase::Rebooted;
        return status_answer(CTL_CMD, 0);
    default: break;
    }
    // A known control code means that the indicator was the problem; otherwise the code itself is
    // reported.
    bool known_code = rq.code == CTL_CMD || rq.code == CTL_QUERY;
    return status_answer(rq.code, known_code ? ERR_NAC_INDICATOR : ERR_NAC_CONTROL_BYTE);
}

// Shared by wake() and the execute request. RAM and flash stay untouched, but erased_ is cleared,
// so a newly started program must erase again before it can program.
void Card::start_program() {
    ws_.clear();
    form_ = cfg_.form;
    erased_ = false;
    op_crc_ = CRC_START;
    program_crc_ = Check::Unchecked;
    programmed_ = false;
    crc_after_program_ = false;
    eof_pending_ = false;
    ws_inserted_eof_ = false;
    upper_ = 0;
    file_end_ = false;
    image_next_ = 0;
}

int Card::take_load(const Request& rq) {
    // Tested before the insert, so a refused block leaves RAM unchanged. With 4 units the limit is
    // 512 bytes.
    if (ram_.size() + rq.n > static_cast<size_t>(cfg_.ram_units) * UNIT) return ERR_NAC_WS_OVERFLOW;
    ram_.insert(ram_.end(), rq.info, rq.info + rq.n);
    ram_crc_ = Check::Unchecked;
    return 0;
}

int Card::take_data(const Request& rq) {
    // Has to come first: a held-back record precedes these bytes in the file and must enter the
    // CRC before them. The null pointer is fine because ev is used only for a flash request.
    settle_eof(false, nullptr);
    if (ws_.size() + rq.n > static_cast<size_t>(cfg_.ws_units) * UNIT) return ERR_NAC_WS_OVERFLOW;
    ws_.insert(ws_.end(), rq.info, rq.info + rq.n);
    program_crc_ = Check::Unchecked;
    if (rq.n == sizeof EOF_RECORD && std::memcmp(rq.info, EOF_RECORD, rq.n) == 0) {
        // Only what follows tells whether this is the host's record or the file's.
        eof_pending_ = true;
        eof_number_ = rq.number;
    } else {
        op_crc_ = CRCGENN(op_crc_, rq.info, static_cast<DWORD>(rq.n));
    }
    return 0;
}

// A pending 00 00 00 01 message followed by an erase or programming request
// is the end-of-file record that the host puts in front of them; anything
// else makes it part of the file.
void Card::settle_eof(bool before_flash_request, CardEvents* ev) {
    if (!eof_pending_) return;
    eof_pending_ = false;
    // In the image form the four bytes can only be data. Otherwise they stay out of the CRC, and
    // ws_inserted_eof_ tells program_work_space to leave them off the end.
    if (before_flash_request && form_ != Form::Image) {
        ev->eof_records.push_back(eof_number_);
        ws_inserted_eof_ = true;
        form_ = Form::Records;
        return;
    }
    op_crc_ = CRCGENN(op_crc_, EOF_RECORD, sizeof EOF_RECORD);
}

int Card::check_crc(int id) {
    if (id == 0) {
        // Running the CRC over data and their complemented trailer ends in a fixed residue, so no
        // separate comparison with the trailer is needed.
        bool good = CRCGENN(CRC_START, ram_.data(), static_cast<DWORD>(ram_.size())) == CRC_RESIDUE;
        ram_crc_ = good ? Check::Good : Check::Bad;
        return good ? 0 : ERR_NAC_RAM_CRC;
    }
    if (id != 1) return ERR_NAC_INDICATOR;
    settle_eof(false, nullptr);
    program_crc_ = op_crc_ == CRC_RESIDUE ? Check::Good : Check::Bad;
    crc_after_program_ = program_crc_ == Check::Good && programmed_;
    return program_crc_ == Check::Good ? 0 : ERR_NAC_ROM_CRC;
}

int Card::erase(const Request& rq, CardEvents& ev) {
    settle_eof(true, &ev);
    flash_.erase();
    erased_ = true;
    ev.erases.push_back(rq.number);
    return 0;
}

int Card::program(const Request& rq, CardEvents& ev) {
    settle_eof(true, &ev);
    // Taken now because programming empties the work space. Without an erase the request fails and
    // the bytes stay there.
    size_t bytes = ws_.size();
    int status = erased_ ? program_work_space() : ERR_NAC_ERASE_SEQUENCE;
    ev.programs.push_back({rq.number, status, bytes});
    programmed_ = true;
    crc_after_program_ = false;
    return status;
}

// Programs the work space into the flash and empties it.
int Card::program_work_space() {
    size_t body = ws_.size() - (ws_inserted_eof_ ? sizeof EOF_RECORD : 0);
    // A trial walk decides the form, on a copy of upper_ and without the flash, so it leaves no
    // trace. Only a clean walk that reaches the end record counts as records. The choice then
    // holds until the next program start.
    if (form_ == Form::Auto) {
        DWORD upper = upper_;
        RecordWalk dry = walk_records(ws_.data(), body, &upper, nullptr);
        form_ = dry.status == 0 && dry.end_seen ? Form::Records : Form::Image;
    }
    int status = 0;
    if (form_ == Form::Records) {
        programmed_records_ = true;
        // Bytes after the file's end record, such as the trailer, are dropped without an error.
        // upper_ carries an extended address over into the next work space.
        if (!file_end_) {
            RecordWalk w = walk_records(ws_.data(), body, &upper_, &flash_);
            status = w.status;
            file_end_ = w.end_seen;
        }
    } else {
        programmed_records_ = false;
        for (size_t k = 0; k < body && status == 0; k++) {
            // Blocks follow one another: after a first body of 512 bytes the next starts at
            // flash_base + 512. The sum is made in a wider type so that it cannot wrap at 32 bits.
            status = flash_.program(static_cast<unsigned long long>(cfg_.flash_base) + image_next_ + k,
                                    ws_[k]);
        }
        image_next_ += static_cast<DWORD>(body);
    }
    ws_.clear();
    ws_inserted_eof_ = false;
    return status;
}

// Records may start anywhere, so their dump begins at flash_.lo(); the image form begins at the
// flash's base.
Bytes Card::flash_out(DWORD* base) const {
    *base = programmed_records_ && flash_.any() ? flash_.lo() : flash_.base();
    return flash_.dump(*base);
}

}  // namespace cardsim
