// Built only by the test that expects it to fail: a dialect sees the contract, not the pipeline.
#include "core/system.h"
#include "pipeline/loading.h"
