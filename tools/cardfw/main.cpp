// cardfw: packs and inspects cardup firmware files (see cardfw.h).
#include "cardfw/cardfw.h"

int main(int argc, char** argv) {
    return cardfw::cli_main(argc, argv);
}
