// A planted fault, for the check that scripts/fuzz.sh goes on past a finding
// (scripts/test_fuzz.sh): every input fails, the first one included. It is
// run only when named; the default target list leaves it out.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) {
    fuzz::check(false, "planted fault");
    return 0;
}
