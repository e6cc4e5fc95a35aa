// The upper layer of the fixture (tests/layers/docs/ARCHITECTURE.md).
#pragma once
#include "hw/port.h"
