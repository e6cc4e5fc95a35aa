// The cardup program: everything is in the driver module.
#include "driver/cardup.h"

int main(int argc, char** argv) {
    return MAIN(argc, argv);
}
