// Built only by the test that expects it to fail: the core sees no folder above it.
#include "core/system.h"
#include "transfers/model.h"
