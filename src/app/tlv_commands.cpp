#include "app/tlv_commands.h"

void tlv_execute(const uint8_t *, uint8_t, uint32_t) {}
bool push_reply_tlv(uint8_t, const uint8_t *, uint8_t) { return false; }
bool push_reply_tlv2(uint8_t, const uint8_t *, uint8_t, uint8_t) { return false; }
