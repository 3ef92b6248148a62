// Library-wide security settings, held once for all readers; changed only while the readers are stopped.
#pragma once
#include <cstdint>

#include "zelktcp/zelktcp_rdr_simul.h"

extern uint8_t operator_key[16]; // key number 1
extern uint8_t admin_key[16];    // key number 2
extern uint8_t security_policy;  // ZELKTCP_POLICY_* bits

// The secure-only policy: no plain session, and no data leaves in the clear.
inline bool secure_only() {
    return (security_policy & ZELKTCP_POLICY_SECURE_ONLY) != 0;
}
