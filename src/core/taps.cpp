#include "core/taps.h"

#include "core/callbacks.h"
#include "core/reader_context.h"
#include "platform/thread.h"
#include "trace/console_output.h"

void tap_frame(int direction, const uint8_t *frame, uint16_t length) {
    if (ZelkTcp_FrameCallback on_frame = callbacks.on_frame) {
        console_gather_flush();
        const application_callback_scope in_callback;
        on_frame(current_reader, direction, frame, length);
    }
}

void tap_block(int direction, const link_block &block) {
    if (ZelkTcp_BlockCallback on_block = callbacks.on_block) {
        // The record never holds more than its capacity, whatever its length byte claims.
        const int length = block.length < block_payload_capacity ? block.length : block_payload_capacity;
        console_gather_flush();
        const application_callback_scope in_callback;
        on_block(current_reader, direction, block.type, block.payload, length);
    }
}
