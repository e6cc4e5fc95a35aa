// The lower layer of the fixture: it includes the layer above it.
#pragma once
#include "steps/step.h"
