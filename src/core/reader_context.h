// The reader working set: the per-reader state that the reader logic reads and writes, with no reader
// argument. Valid only between context_enter and context_leave.
#pragma once
#include <array>
#include <cstdint>

#include "core/config_block.h"
#include "zelktcp/zelktcp_rdr_simul.h"

struct block_queue;

// What the reader knows of its host: the values it stores. 1 and 2 are never stored; code that reads the
// field treats them as the firmware does (a host that counts as active).
enum host_link : uint8_t {
    host_absent = 0,  // no host heard within the deadline
    host_present = 3, // a block from the host was accepted within the deadline
};

struct supervision_timer {
    uint32_t armed;   // nonzero once a deadline has been set
    int64_t deadline; // counter value after which the host counts as silent, in counter ticks
};

struct reader_context {
    std::array<uint8_t, 6> reader_id; // announced in HELO, returned by command 0x03
    config_block config;
    uint8_t output_bit;          // set by command 0x0A
    block_queue *outbound_queue; // blocks waiting to be sent to the host
    block_queue *inbound_queue;  // host data blocks waiting for the reader tick
    host_link host_link_state;   // host_absent or host_present
    supervision_timer supervision;
    uint8_t reset_pending; // the reset command was accepted; the scheduler reboots the reader after the tick
    ZelkTcp_ReaderCounters counters; // what happened at the reader, kept across stop and start
};

extern reader_context working_set;

// Index of the reader whose context is loaded; meaningful only inside context_enter/context_leave.
extern uint8_t current_reader;
