// A module of the fixture that takes the platform's test seams, which only
// the back ends and the tests may include.
#pragma once
#include "platform/platform_seams.h"
