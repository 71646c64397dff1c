// Normally distributed temperature offsets in whole tenths of a degree, drawn
// from 32 random bits with one table look-up.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The spread of every station's readings around its mean: 10 degrees, in
// tenths.
constexpr int32_t READING_SD_TENTHS = 100;

// An alias table for the normal distribution with mean 0 and standard
// deviation READING_SD_TENTHS, rounded to whole tenths: offset k has the
// probability of the interval [k - 0.5, k + 0.5), as a multiple of 2^-32.
// Offsets whose probability rounds to zero (beyond about 6.2 standard
// deviations) never occur.
class RoundedNormal {
public:
    // 2^11 buckets of 2^21 parts each: 11 bits pick the bucket and 21 more
    // split it, so one 32-bit draw resolves probabilities of 2^-32.
    static constexpr unsigned BUCKET_BITS = 11;
    static constexpr unsigned SPLIT_BITS = 21;
    static constexpr uint32_t BUCKETS = 1u << BUCKET_BITS;
    static constexpr uint32_t BUCKET_PARTS = 1u << SPLIT_BITS;
    // Offsets -MAX_OFFSET to MAX_OFFSET: one per bucket at most. The table
    // holds 10 standard deviations each way, far past the last non-zero one.
    static constexpr int32_t MAX_OFFSET = 1000;
    static_assert(2 * MAX_OFFSET + 1 <= static_cast<int32_t>(BUCKETS));

    RoundedNormal();

    // The offset for 32 random bits: the low BUCKET_BITS choose a bucket,
    // the next SPLIT_BITS choose between its own offset and its alias.
    int32_t offset(uint32_t bits) const {
        const Bucket& b = buckets_[bits & (BUCKETS - 1)];
        return (bits >> BUCKET_BITS) < b.own_parts ? b.own : b.alias;
    }

    // The probability of each offset -MAX_OFFSET..MAX_OFFSET (at index
    // offset + MAX_OFFSET) in units of 2^-32, read back from the buckets: what
    // offset() really draws, not what the construction aimed at.
    std::vector<uint64_t> drawn_weights() const;

private:
    struct Bucket {
        uint32_t own_parts;  // draws below this give `own`, the rest `alias`
        int16_t own;
        int16_t alias;
    };
    std::array<Bucket, BUCKETS> buckets_{};
};
