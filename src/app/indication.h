// LED and buzzer indication through the embedding application's callbacks.
#pragma once
#include <cstdint>

// Shows the host's LED values (3 shown as 4) with the third LED from led_mode; duration in ms, 0 unlimited.
void leds_set(uint8_t first, uint8_t second, uint16_t duration);

// The idle pattern, without time limit.
void leds_idle();

// The host became active.
void indicate_host_present();

// The host was lost (supervision time-out or end of its connection).
void indicate_host_lost();

// Sounds the loaded reader's buzzer for `duration_ms` through on_buzzer, if set.
void buzzer_sound(uint16_t duration_ms);
