#include "app/tag_events.h"

void tag_present(tag_record &) {}
void tag_removed() {}
void tag_print(const char *) {}
void tag_checksum(tag_record &) {}
void tag_send(const tag_record &) {}
uint8_t parse_hex_or_literal(const char *, uint8_t *) { return 0; }
uint8_t hex_pair_value(const char *) { return 0; }
