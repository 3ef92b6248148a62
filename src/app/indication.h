// LED and buzzer indication through the embedding application's callbacks, with the reader index
// current_reader; a callback that is not set is skipped.
#pragma once
#include <cstdint>

// Shows the host's LED values (3 shown as 4, bytes unmasked) with the third LED from led_mode (register
// 0x63 AND 0x60). A duration in ms makes one on_led call with second code 0x300; duration 0 (unlimited)
// makes two: time 0 with 0x300, then time 0xFFFF with the LED code itself.
void leds_set(uint8_t first, uint8_t second, uint16_t duration);

// The idle pattern, without time limit: leds_set(0, 0, 0).
void leds_idle();

// The host became active: the idle pattern twice, then the first and second LED in state 1 for 3 s.
void indicate_host_present();

// The host was lost (supervision time-out or end of its connection): the idle pattern, then first LED 4
// and second LED 7 without time limit.
void indicate_host_lost();

// Sounds the loaded reader's buzzer for `duration_ms` through on_buzzer.
void buzzer_sound(uint16_t duration_ms);
