// Bytes from the operating system's randomness.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the `n` bytes at `bytes` from the system's randomness (getrandom),
// without waiting for it: where the system has none to give yet, or refuses
// the call, the bytes come from what differs between runs (the clocks, the
// process's id, addresses that the system places at random), mixed. Never
// fails: the bytes key hashes, which must be unpredictable to an input, not
// to a cryptographer.
void system_random_bytes(void* bytes, size_t n);
