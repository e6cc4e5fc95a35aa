/*
 * Simulates a memory whose bits can only go from 1 to 0 until an erase, and applies raw binary
 * Intel hex records to it. The record walk checks each record's shape before acting on it, turns
 * its data into absolute addresses and programs them byte by byte, passing the first refusal back
 * as its status. The upper address belongs to the caller, so it carries over from one walk to the
 * next.
 */
#include "cardsim/flash.h"

#include <algorithm>

#include "errors/pcermsg.h"

namespace cardsim {

namespace {

constexpr BYTE REC_DATA = 0x00;
constexpr BYTE REC_EOF = 0x01;
constexpr BYTE REC_EXT_SEGMENT = 0x02;
constexpr BYTE REC_START_SEGMENT = 0x03;
constexpr BYTE REC_EXT_LINEAR = 0x04;
constexpr BYTE REC_START_LINEAR = 0x05;
constexpr size_t REC_HEAD = 4;  // count, address high, address low, type

// The data length each record type must have (-1: any).
int record_len(BYTE type) {
    switch (type) {
    case REC_DATA: return -1;
    case REC_EOF: return 0;
    case REC_EXT_SEGMENT:
    case REC_EXT_LINEAR: return 2;
    case REC_START_SEGMENT:
    case REC_START_LINEAR: return 4;
    // Out of band, so that walk_records can tell an unknown type from one of free length (-1).
    default: return -2;
    }
}

}  // namespace

Flash::Flash(DWORD base, DWORD size) : base_(base), mem_(size, 0xFF) {}

// lo_ and hi_ keep old values here; with any_ false, the next programmed byte sets both afresh.
void Flash::erase() {
    std::fill(mem_.begin(), mem_.end(), 0xFF);
    any_ = false;
}

int Flash::program(unsigned long long addr, BYTE value) {
    // The base test comes first, so the subtraction cannot wrap below zero.
    if (addr < base_ || addr - base_ >= mem_.size()) return ERR_NAC_BAD_ADDRESS;
    BYTE& cell = mem_[addr - base_];
    // With the cell at F0, value 30 passes (F0 & 30 = 30), but 0F is refused (F0 & 0F = 00).
    if ((cell & value) != value) return ERR_NAC_PROGRAM;
    cell = value;
    DWORD a = static_cast<DWORD>(addr);
    if (!any_ || a < lo_) lo_ = a;
    if (!any_ || a > hi_) hi_ = a;
    any_ = true;
    return 0;
}

std::vector<BYTE> Flash::dump(DWORD from) const {
    if (!any_ || from < base_ || from > hi_) return {};
    // hi_ is itself a programmed address, hence the + 1 for the exclusive end.
    return std::vector<BYTE>(mem_.begin() + (from - base_), mem_.begin() + (hi_ - base_) + 1);
}

RecordWalk walk_records(const BYTE* p, size_t n, DWORD* upper, Flash* flash) {
    RecordWalk w;
    size_t i = 0;
    while (i < n) {
        // The head must be known to fit before its size is subtracted, or the unsigned difference
        // would wrap.
        if (n - i < REC_HEAD || n - i - REC_HEAD < p[i]) {
            w.status = ERR_NAC_INTEL_RECORD;
            return w;
        }
        BYTE count = p[i];
        WORD offset = static_cast<WORD>((p[i + 1] << 8) | p[i + 2]);
        BYTE type = p[i + 3];
        const BYTE* data = p + i + REC_HEAD;
        int want = record_len(type);
        if (want == -2 || (want >= 0 && count != want)) {
            w.status = ERR_NAC_INTEL_RECORD;
            return w;
        }
        i += REC_HEAD + count;
        switch (type) {
        case REC_DATA:
            for (unsigned k = 0; flash != nullptr && k < count; k++) {
                // The offset wraps within its 64 KiB window, as Intel hex has it.
                WORD at = static_cast<WORD>(offset + k);
                // Bytes programmed before a refusal stay in the flash.
                int st = flash->program(static_cast<unsigned long long>(*upper) + at, data[k]);
                if (st != 0) {
                    w.status = st;
                    return w;
                }
            }
            break;
        case REC_EOF:
            w.end_seen = true;
            return w;
        // Bytes 12 34 give 00012340 here and 12340000 in the linear case below.
        case REC_EXT_SEGMENT: *upper = static_cast<DWORD>((data[0] << 8) | data[1]) << 4; break;
        case REC_EXT_LINEAR: *upper = static_cast<DWORD>((data[0] << 8) | data[1]) << 16; break;
        default: break;  // start addresses mean nothing to the flash
        }
    }
    return w;
}

}  // namespace cardsim
