// Rows forwarded to the partitions (engine/partitions.h): the outboxes a
// scan writes a row into once its worker forwards (engine/chunk_scanner.h),
// and that the partitions aggregate (engine/partition_table.h).
#pragma once

#include <cstdint>

#include "engine/name_hash.h"

// Partitions: 64, picked by the low 6 bits of a name's hash. With a million
// names each holds some 16,000; each chunk leaves a few tens of kilobytes in
// each outbox, and a lock per outbox per chunk costs nothing beside its rows.
constexpr unsigned PARTITION_BITS = 6;
constexpr unsigned PARTITIONS = 1u << PARTITION_BITS;

// A row handed to a partition, in an outbox: the header, then the name's
// bytes, padded to a multiple of 8 bytes.
struct ForwardedRow {
    uint64_t hash;  // name_hash of the name, under the run's key
    uint32_t name_len;
    int32_t tenths;
};
static_assert(sizeof(ForwardedRow) == 16);

// The bytes a forwarded row of a name of `len` bytes takes.
constexpr uint64_t forwarded_row_bytes(uint64_t len) { return sizeof(ForwardedRow) + ((len + 7) & ~uint64_t{7}); }

// Bytes an outbox keeps free past its rows: a row's name is copied 64 bytes
// at a time (so at most 64 bytes past its row), and read back 16 bytes at a
// time.
constexpr uint64_t OUTBOX_SLACK = 64;

// A worker's rows for one partition, not yet aggregated.
struct Outbox {
    unsigned char* bytes = nullptr;
    uint64_t used = 0;
    uint64_t capacity = 0;  // not counting OUTBOX_SLACK
};

// Makes room in `box` for `bytes` more bytes. Throws AllocationFailure
// (platform/fatal.h) when the memory cannot be obtained.
void reserve_outbox(Outbox& box, uint64_t bytes);

// Where a scan forwards rows: one outbox per partition, and the run's key,
// under which a name's hash picks its partition.
struct Forwarding {
    Outbox* boxes;  // PARTITIONS of them
    const NameKey* key;
};
