// The configuration registers of one reader, as its working set holds them.
#pragma once
#include <cstdint>

// Register numbers that have storage.
enum config_register : uint8_t {
    reg_tag_control =
        0x60,            // 2 bytes: first bits 0-1 suppress tag events; second bit 7 removal events, tag 0xB1
    reg_61 = 0x61,       // stored only
    reg_62 = 0x62,       // stored only
    reg_led_mode = 0x63, // bits 5-6: led_mode
    reg_buzzer = 0x64,   // bit 7: code 2 sounds 500 ms; bit 6: code 3 sounds 1200 ms
    reg_tag_checksum = 0x6A, // value 2: tag checksum mode
    reg_6e = 0x6E,           // stored only
    reg_71 = 0x71,           // 16 bits, big-endian on the wire; stored only
    reg_a2 = 0xA2,           // 8 bytes, stored only
    reg_a3 = 0xA3,           // 8 bytes, stored only
};

constexpr uint8_t tag_checksum_mode = 2;

struct config_block {
    uint8_t tag_control[2]; // register 0x60: first byte, second byte
    uint8_t reg_61;
    uint8_t reg_62;
    uint8_t led_mode_register; // register 0x63
    uint8_t buzzer_register;   // register 0x64
    uint8_t tag_checksum;      // register 0x6A
    uint8_t reg_a2[8];
    uint8_t reg_a3[8];
    uint8_t reg_6e;
    uint16_t reg_71;
};
