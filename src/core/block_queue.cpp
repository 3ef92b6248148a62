/*
 * Keeps copies of link blocks in a singly linked list whose nodes come from a fixed pool. An
 * insert takes a node from the spare list and links it at either end; a removal takes the head and
 * returns its node to the spares. List, count and events change together under the mutex, which
 * keeps the events in step with the count.
 */
#include "core/block_queue.h"

#include <cstring>
#include <new>

block_queue *queue_create(int32_t capacity) {
    if (capacity <= 0) return nullptr;
    auto *queue = new (std::nothrow) block_queue;
    if (queue == nullptr) return nullptr;
    queue->entry_size = sizeof(link_block);
    queue->nodes = new (std::nothrow) queue_node[capacity];
    queue->entries = new (std::nothrow) uint8_t[static_cast<size_t>(capacity) * queue->entry_size];
    // Either allocation may have failed alone; delete[] accepts null, so one path frees whichever
    // succeeded.
    if (queue->nodes == nullptr || queue->entries == nullptr) {
        delete[] queue->nodes;
        delete[] queue->entries;
        delete queue;
        return nullptr;
    }
    event_init(queue->not_empty, false);
    event_init(queue->not_full, true);
    queue->capacity = capacity;
    queue->count = 0;
    queue->head = nullptr;
    queue->spare = nullptr;
    // Ties each node to its own slice of the entry storage for good; later only the links change.
    // All nodes start as spares.
    for (int32_t i = 0; i < capacity; ++i) {
        queue->nodes[i].data = queue->entries + static_cast<size_t>(i) * queue->entry_size;
        queue->nodes[i].next = queue->spare;
        queue->spare = &queue->nodes[i];
    }
    return queue;
}

namespace {

// Unlinks the head node and keeps it as a spare; the caller holds the mutex and count > 0.
void remove_head(block_queue *queue) {
    // Only links move; the entry bytes stay in place, so a caller must copy them out first. The
    // mutex is not recursive and is therefore not taken here.
    queue_node *node = queue->head;
    queue->head = node->next;
    node->next = queue->spare;
    queue->spare = node;
    --queue->count;
    if (queue->count <= 0) event_reset(queue->not_empty);
    event_set(queue->not_full);
}

// Links a copy of `entry` at the tail, or at the head when `at_head`.
bool queue_insert(block_queue *queue, const link_block &entry, bool at_head) {
    // The event test only saves taking the mutex; another thread may fill the queue in between, so
    // the count is checked again under the lock.
    if (queue == nullptr || !event_test(queue->not_full)) return false;
    std::lock_guard<std::mutex> guard(queue->mutex);
    if (queue->count >= queue->capacity || queue->spare == nullptr) return false;
    queue_node *node = queue->spare;
    queue->spare = node->next;
    std::memcpy(node->data, &entry, queue->entry_size);
    node->next = nullptr;
    // Points at the link to overwrite, so an empty list, a front insert and an append all end in
    // the same assignment. Appending walks the whole list.
    queue_node **place = &queue->head;
    if (at_head) {
        node->next = queue->head;
    } else {
        while (*place != nullptr)
            place = &(*place)->next;
    }
    *place = node;
    ++queue->count;
    if (queue->count >= queue->capacity) event_reset(queue->not_full);
    event_set(queue->not_empty);
    return true;
}

} // namespace

void queue_destroy(block_queue *queue) {
    // The mutex is destroyed with the queue, so no other thread may still be using it.
    if (queue == nullptr) return;
    delete[] queue->nodes;
    delete[] queue->entries;
    delete queue;
}

bool queue_push(block_queue *queue, const link_block &entry) {
    return queue_insert(queue, entry, false);
}

bool queue_push_front(block_queue *queue, const link_block &entry) {
    return queue_insert(queue, entry, true);
}

bool queue_peek(block_queue *queue, link_block &out) {
    if (queue == nullptr || !event_test(queue->not_empty)) return false;
    std::lock_guard<std::mutex> guard(queue->mutex);
    if (queue->count <= 0) return false;
    std::memcpy(&out, queue->head->data, queue->entry_size);
    return true;
}

bool queue_pop(block_queue *queue, link_block &out) {
    if (queue == nullptr || !event_test(queue->not_empty)) return false;
    std::lock_guard<std::mutex> guard(queue->mutex);
    // Another thread may have taken the last entry since the event test; without this check, head
    // could be null below.
    if (queue->count <= 0) return false;
    std::memcpy(&out, queue->head->data, queue->entry_size);
    remove_head(queue);
    return true;
}

int32_t queue_count(block_queue *queue) {
    if (queue == nullptr) return 0;
    std::lock_guard<std::mutex> guard(queue->mutex);
    return queue->count;
}

bool queue_is_empty(block_queue *queue) {
    return queue_count(queue) == 0;
}

void queue_drain(block_queue *queue) {
    if (queue == nullptr) return;
    // Held across the whole loop, so no push can slip in between two removals.
    std::lock_guard<std::mutex> guard(queue->mutex);
    while (queue->count > 0)
        remove_head(queue);
}
