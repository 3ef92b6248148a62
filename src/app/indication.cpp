#include "app/indication.h"

void leds_set(uint8_t, uint8_t, uint16_t) {}
void leds_idle() {}
void indicate_host_present() {}
void indicate_host_lost() {}
void buzzer_sound(uint16_t) {}
