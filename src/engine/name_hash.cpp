#include "engine/name_hash.h"

#include "core/mix.h"
#include "platform/randomness.h"

namespace {

// The key with the bit that keeps names' factors from a free slot's (see
// NameKey).
NameKey with_free_slots_apart(NameKey key) {
    key.slot[1] |= uint64_t{1} << 63;
    return key;
}

}  // namespace

NameKey random_name_key() {
    NameKey key;
    system_random_bytes(&key, sizeof key);
    return with_free_slots_apart(key);
}

NameKey fixed_name_key(uint64_t seed) {
    // The words of a Weyl sequence from the seed (steps of 2^64 divided by
    // the golden ratio), each mixed, so that nearby seeds give unrelated keys.
    NameKey key;
    uint64_t* const words[] = {&key.slot[0], &key.slot[1], &key.name[0], &key.name[1], &key.name[2]};
    for (uint64_t* word : words) {
        seed += GOLDEN_GAMMA;
        *word = mix64(seed);
    }
    return with_free_slots_apart(key);
}
