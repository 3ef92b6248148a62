// Bounded FIFO queues of link_block records; every operation is non-blocking.
#pragma once
#include <cstdint>
#include <mutex>

#include "core/link_block.h"
#include "platform/event.h"

constexpr int32_t outbound_capacity = 4;
constexpr int32_t inbound_capacity = 3;

struct queue_node {
    uint8_t *data;    // the queue's own copy of one entry, entry_size bytes
    queue_node *next; // younger node, or null
};

// Invariant, whenever `mutex` is free: not_empty is signalled exactly while count > 0 and not_full
// exactly while count < capacity. The events are only quick tests before the mutex is taken.
// The nodes and their entry copies are allocated once, with the queue, on the thread that creates it:
// pushes and pops move nodes between the list and `spare`, so the listener and scheduler threads never
// call the heap (each thread that does gets a malloc arena of its own, 64 MiB of address space).
struct block_queue {
    platform_event not_empty;
    platform_event not_full;
    std::mutex mutex;
    int32_t capacity;
    int32_t entry_size; // bytes per entry: one link_block
    int32_t count;
    queue_node *head;  // oldest entry, null when empty
    queue_node *spare; // nodes that hold no entry: capacity - count of them
    queue_node *nodes; // the capacity nodes
    uint8_t *entries;  // their entry copies, entry_size bytes each
};

// A new empty queue of `capacity` link_block entries, or null. A null handle behaves as an empty
// queue that refuses pushes.
block_queue *queue_create(int32_t capacity);

// Frees the queue and every entry it holds; null is ignored.
void queue_destroy(block_queue *queue);

// Copies `entry` to the tail; false when the queue is full.
bool queue_push(block_queue *queue, const link_block &entry);

// Copies `entry` to the head, ahead of every entry held; false when the queue is full.
bool queue_push_front(block_queue *queue, const link_block &entry);

// Moves the oldest entry into `out`; false (out untouched) when empty.
bool queue_pop(block_queue *queue, link_block &out);

// Copies the oldest entry into `out` without removing it; false (out untouched) when empty.
bool queue_peek(block_queue *queue, link_block &out);

bool queue_is_empty(block_queue *queue);

// Entries held.
int32_t queue_count(block_queue *queue);

// Removes and discards every entry.
void queue_drain(block_queue *queue);
