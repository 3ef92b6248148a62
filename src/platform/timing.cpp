/*
 * Holds the library's changeable timing setting.
 */
#include "platform/timing.h"

// Constant-initialised, so it is set before any dynamic initialiser runs.
timing_settings timing = firmware_timing;
