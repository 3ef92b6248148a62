#include "app/reader_reset.h"

void reader_reboot() {}
