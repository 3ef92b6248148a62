#include "app/supervision.h"

void supervision_rearm() {}
void reader_tick() {}
