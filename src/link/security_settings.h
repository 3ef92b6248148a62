// Library-wide security settings, held once for all readers; changed only while the readers are stopped.
#pragma once
#include <cstdint>

extern uint8_t operator_key[16]; // key number 1
extern uint8_t admin_key[16];    // key number 2
extern uint8_t security_policy;  // ZELKTCP_POLICY_* bits
