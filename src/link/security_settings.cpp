/*
 * Sets both keys to their defaults; policy 0 leaves plain sessions allowed.
 */
#include "link/security_settings.h"

#include "zelktcp/zelktcp_rdr_simul.h"

uint8_t operator_key[16] = ZELKTCP_DEFAULT_OPERATOR_KEY;
uint8_t admin_key[16] = ZELKTCP_DEFAULT_ADMIN_KEY;
uint8_t security_policy = 0;
