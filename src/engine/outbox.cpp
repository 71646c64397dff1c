/*
 * Grows an outbox's buffer so that rows about to be appended fit, with the slack past them.
 */
#include "engine/outbox.h"

#include <algorithm>
#include <cstdlib>

#include "platform/fatal.h"

void reserve_outbox(Outbox& box, uint64_t bytes) {
    if (box.used + bytes <= box.capacity) return;
    // Doubling from 64 KiB: a chunk leaves about 2 MiB / PARTITIONS in each.
    uint64_t capacity = std::max<uint64_t>(box.capacity, uint64_t{64} << 10);
    while (capacity < box.used + bytes) capacity *= 2;
    void* const grown = std::realloc(box.bytes, capacity + OUTBOX_SLACK);
    // Checked before the box changes: a failed realloc leaves the old block valid and still owned
    // by it.
    if (grown == nullptr) allocation_failed(capacity + OUTBOX_SLACK);
    box.bytes = static_cast<unsigned char*>(grown);
    box.capacity = capacity;
}
