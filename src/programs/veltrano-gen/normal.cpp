#include "programs/veltrano-gen/normal.h"

#include <cmath>
#include <vector>

namespace {

constexpr int32_t OFFSETS = 2 * RoundedNormal::MAX_OFFSET + 1;
constexpr uint64_t TOTAL_WEIGHT = uint64_t{1} << 32;

}  // namespace

RoundedNormal::RoundedNormal() {
    // P(offset = k) = P(k - 0.5 <= X < k + 0.5). For k > 0 it is taken as a
    // difference of upper tails, computed with erfc, which keeps its relative
    // precision far into the tail where 1 - Phi(x) would cancel to zero.
    const double scale = 1.0 / (READING_SD_TENTHS * std::sqrt(2.0));
    const auto upper_tail = [scale](double x) { return 0.5 * std::erfc(x * scale); };
    std::vector<uint64_t> weights(OFFSETS);
    int64_t total = 0;
    for (int32_t k = 0; k <= MAX_OFFSET; ++k) {
        const double p = k == 0 ? 1.0 - 2.0 * upper_tail(0.5) : upper_tail(k - 0.5) - upper_tail(k + 0.5);
        const auto w = static_cast<uint64_t>(std::llround(std::ldexp(p, 32)));
        weights[MAX_OFFSET + k] = w;
        weights[MAX_OFFSET - k] = w;
        total += static_cast<int64_t>(k == 0 ? w : 2 * w);
    }
    // Rounding leaves the sum a few units away from 2^32; the centre takes up
    // the difference, which keeps the table symmetric.
    const int64_t shortfall = static_cast<int64_t>(TOTAL_WEIGHT) - total;
    weights[MAX_OFFSET] = static_cast<uint64_t>(static_cast<int64_t>(weights[MAX_OFFSET]) + shortfall);

    // Vose's alias construction in integers. Bucket i starts with offset i
    // (none for the spare buckets past the last offset). A bucket short of
    // BUCKET_PARTS is topped up from an offset that has more than that, which
    // then carries on with what it has left. The weights add up to exactly
    // BUCKETS * BUCKET_PARTS, so every bucket ends full and every offset's
    // probability is kept exactly.
    std::vector<uint64_t> left(BUCKETS, 0);
    std::vector<uint32_t> small;
    std::vector<uint32_t> large;
    // A spare bucket owns weight 0, so its own offset is never drawn; 0 keeps
    // it a valid offset all the same.
    const auto offset_of = [](uint32_t i) {
        return static_cast<int16_t>(i < static_cast<uint32_t>(OFFSETS) ? static_cast<int32_t>(i) - MAX_OFFSET : 0);
    };
    for (uint32_t i = 0; i < BUCKETS; ++i) {
        left[i] = i < static_cast<uint32_t>(OFFSETS) ? weights[i] : 0;
        (left[i] < BUCKET_PARTS ? small : large).push_back(i);
    }
    while (!small.empty() && !large.empty()) {
        const uint32_t s = small.back();
        small.pop_back();
        const uint32_t l = large.back();
        buckets_[s] = Bucket{static_cast<uint32_t>(left[s]), offset_of(s), offset_of(l)};
        left[l] -= BUCKET_PARTS - left[s];
        if (left[l] < BUCKET_PARTS) {
            large.pop_back();
            small.push_back(l);
        }
    }
    for (const auto* rest : {&small, &large}) {
        for (const uint32_t i : *rest) buckets_[i] = Bucket{BUCKET_PARTS, offset_of(i), offset_of(i)};
    }
}

std::vector<uint64_t> RoundedNormal::drawn_weights() const {
    std::vector<uint64_t> weights(OFFSETS, 0);
    for (const Bucket& b : buckets_) {
        weights[static_cast<size_t>(b.own + MAX_OFFSET)] += b.own_parts;
        weights[static_cast<size_t>(b.alias + MAX_OFFSET)] += BUCKET_PARTS - b.own_parts;
    }
    return weights;
}
