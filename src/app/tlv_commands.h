// The TLV command interpreter of the reader application.
#pragma once
#include <cstdint>

// Walks the `length` payload bytes of one host data block and executes each TLV in turn, writing its
// "# T=" trace line first; `admin` nonzero when the block came from an administrator session. A TLV cut
// by the end of the payload ends the walk silently. An accepted reset command marks the reader with
// reset_pending and ends the walk: nothing after it in the block is executed.
void tlv_execute(const uint8_t *payload, uint8_t length, uint32_t admin);
