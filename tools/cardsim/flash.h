// The card's flash ROM and the two ways the loaded program writes it: Intel
// hex records in raw byte form, or an image placed block after block.
#pragma once

#include <cstddef>
#include <vector>

#include "common/types.h"

namespace cardsim {

// NOR-like: erase sets every byte to FF, programming can only clear bits.
class Flash {
public:
    Flash(DWORD base, DWORD size);

    void erase();
    // Programs one byte. Returns 0, 66 (outside the flash) or 68 (a 0 bit
    // would have to become 1 again).
    int program(unsigned long long addr, BYTE value);

    bool any() const { return any_; }
    DWORD lo() const { return lo_; }
    DWORD hi() const { return hi_; }
    DWORD base() const { return base_; }
    // The bytes from `from` to the highest programmed address (empty when
    // nothing is programmed).
    std::vector<BYTE> dump(DWORD from) const;

private:
    DWORD base_;
    std::vector<BYTE> mem_;
    bool any_ = false;
    DWORD lo_ = 0, hi_ = 0;
};

// Reads the records of one work space.
struct RecordWalk {
    int status = 0;         // 0, or 70 malformed, 66/68 from the flash
    bool end_seen = false;  // a record of type 01 was reached
};

// Walks the `n` bytes at `p` as records, from the upper address `*upper` on
// (updated by records 02 and 04). With `flash` null it only checks them.
// Stops behind the first end-of-file record; a record that does not fit in
// the bytes left is malformed.
RecordWalk walk_records(const BYTE* p, size_t n, DWORD* upper, Flash* flash);

}  // namespace cardsim
