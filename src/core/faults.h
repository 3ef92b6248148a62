// Faults injected into one reader's frames at the wire, for testing hosts: frames lost, late, cut,
// corrupted or doubled, connections closed or reset. Kept per reader, used under the lock.
#pragma once
#include <cstdint>

#include "zelktcp/zelktcp_rdr_simul.h"
#include "zelktcp/zelktcp_wire.h"

constexpr uint8_t faults_per_reader = ZELKTCP_FAULTS_PER_READER;

struct reader_fault {
    ZelkTcp_Fault setting; // as the application added it
    int acted;             // frames acted on so far
};

// Invariant: count faults in `faults`, in the order added; a fault whose setting.count frames have been acted
// on is removed. Survives stop, start and new connections; cleared by the initialisation.
struct fault_table {
    reader_fault faults[faults_per_reader];
    uint8_t count;
    uint64_t draws; // the chance generator, seeded from the fault seed and the reader index
    bool busy;      // connections are accepted and closed at once
};

// What the faults that met a frame do to it, in the order they were added.
struct fault_effects {
    bool drop;             // not sent, or not handled
    bool close;            // the connection is closed (FIN) instead
    bool reset;            // the connection is reset (RST) instead
    bool corrupt;          // its last byte inverted
    bool duplicate;        // sent or handled twice
    bool slice;            // sent in 1-byte pieces
    uint32_t delay_ms;     // held this long first; 0: not held
    uint32_t slice_gap_ms; // between the pieces of a sliced frame
};

// Checks and appends a fault; false, nothing changed, for a value out of range or a full table.
[[nodiscard]] bool fault_add(fault_table &table, const ZelkTcp_Fault &fault);

// Removes every fault of the table; the busy state and the draws stay.
void fault_clear(fault_table &table);

// Restarts the table's chance draws from `seed` for reader `reader`, so that the same seed and the same
// traffic act on the same frames.
void fault_seed(fault_table &table, uint32_t seed, uint8_t reader);

// Runs a frame of `type` going in `direction` past the faults of reader `reader`: each that matches and
// wins its draw acts, writes its line ("RDRnn:Fault drop H>R") and counts in `faults_applied`; a frame
// dropped, closed on or reset meets no later fault.
fault_effects fault_apply(fault_table &table, int direction, uint8_t type, uint8_t reader,
                          unsigned long long &faults_applied);
