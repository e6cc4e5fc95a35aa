// MSG2DAT over any information field. Input: indicator (2 bytes, little
// endian), destination size (1 byte), then the information bytes. The
// information and the destination are copied to heap blocks of exactly
// their size, so that AddressSanitizer sees any read or write past them;
// the result is compared with a walk written apart from the system's.
#include "harness.h"
#include "protocol/pcomapi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Expect {
    int16_t result;
    size_t at;  // offset of the found item's data
};

// An item that runs past the end counts as absent, as the face promises.
Expect reference(uint16_t ind, uint8_t bufsz, const uint8_t* info, size_t len) {
    size_t i = 0;
    while (i + 2 <= len) {
        uint16_t w = uint16_t(info[i] | info[i + 1] << 8);
        bool flag = w & 0x8000;
        if ((w & 0x3FFF) == ind) {
            if (flag) return {0, 0};
            if (i + 3 > len) return {-1, 0};
            uint8_t n = info[i + 2];
            if (i + 3 + n > len || n == 0 || n > bufsz) return {-1, 0};
            return {int16_t(n), i + 3};
        }
        if (flag) { i += 2; continue; }
        if (i + 3 > len) break;
        i += 3 + size_t(info[i + 2]);
    }
    return {-1, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size - 3 > MSG_INFO_MAX) return -1;
    uint16_t ind = uint16_t(data[0] | data[1] << 8) & IND_MASK;
    uint8_t bufsz = data[2];
    size_t len = size - 3;

    // new[] of exactly the size, even 0: AddressSanitizer flags any access.
    std::unique_ptr<uint8_t[]> info(new uint8_t[len]);
    memcpy(info.get(), data + 3, len);
    std::unique_ptr<uint8_t[]> dest(new uint8_t[bufsz]);
    memset(dest.get(), 0xA5, bufsz);
    std::vector<uint8_t> before(bufsz, 0xA5);

    int16_t got = MSG2DAT(dest.get(), ind, bufsz, WORD(len), info.get());
    Expect want = reference(ind, bufsz, data + 3, len);

    fuzz::check_eq(got, want.result, "MSG2DAT result differs from the item walk");
    fuzz::check(memcmp(info.get(), data + 3, len) == 0, "MSG2DAT changed the information");
    if (got > 0) {
        fuzz::check(memcmp(dest.get(), data + 3 + want.at, size_t(got)) == 0, "wrong data copied");
        fuzz::check(std::equal(before.begin() + got, before.end(), dest.get() + got),
                    "bytes behind the item's data were written");
    } else {
        fuzz::check(std::equal(before.begin(), before.end(), dest.get()), "destination written for an absent or flag item");
    }
    return 0;
}
