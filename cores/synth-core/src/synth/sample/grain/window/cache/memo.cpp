// The grain window cache: binding new grains' windows to the prepared
// table or a memo stamp, and the cached value path.
#include <algorithm>
#include <utility>

#include "pcm_core/precondition.hpp"
#include "synth_core/grain_window.hpp"

namespace synth_core {

namespace {

// Width and peak are compared by their bits, so a match means exactly the same inputs and
// therefore the same window values.
bool same_grain_descriptor(const GrainWindow& w, std::uint64_t length, std::uint32_t width_bits,
                           std::uint32_t peak_bits, GrainWindowShape shape) {
    return w.length == length && w.width_bits == width_bits && w.peak_bits == peak_bits && w.shape == shape;
}

}  // namespace

GrainWindowCache::GrainWindowCache(const GrainStorageLayout& layout, GrainWindowBinding binding)
    : binding_(std::move(binding)),
      descriptors_(static_cast<std::size_t>(layout.descriptor_count)),
      values_(static_cast<std::size_t>(layout.value_count)),
      mask_(layout.value_mask) {
    // Tag 2 needs no table, while tags 0 and 1 must bring one. In both cases table_ only points at
    // the bound values and copies none of them.
    pcm_core::require(binding_.tag == 2 || (binding_.tag == 0 && binding_.window != nullptr) ||
                          (binding_.tag == 1 && binding_.shared.values != nullptr),
                      "birth bound table");
    if (binding_.tag == 0) {
        const PreparedGrainWindow& w = *binding_.window;
        table_ = {w.values.data(), w.values.size(), w.length, w.width_bits, w.peak_bits, w.shape};
    } else if (binding_.tag == 1) {
        table_ = binding_.shared;
    }
}

GrainWindow GrainWindowCache::bind(float width, float peak, GrainWindowShape shape, std::uint64_t length,
                                   double launch_interval) {
    GrainWindow w = make_grain_window(width, peak, shape, length);
    // The bound table is tried first; a match needs no stamp, and value() then reads the table
    // whatever the grain count.
    if (bound()) {
        const SharedGrainWindowView& table = table_;
        if (same_grain_descriptor(w, table.length, table.width_bits, table.peak_bits, table.shape)) {
            w.prepared = true;
            return w;
        }
    }
    // Triangle windows get no stamp and are computed directly, which takes only plain arithmetic.
    // In the descriptors, stamp 0 marks an unused entry.
    if (!descriptors_.empty() && shape != GrainWindowShape::Triangle) {
        for (const Descriptor& d : descriptors_) {
            if (d.stamp != 0 && same_grain_descriptor(w, d.length, d.width_bits, d.peak_bits, d.shape)) {
                w.memo_stamp = d.stamp;
                break;
            }
        }
        if (w.memo_stamp == 0 && stamp_counter_ != 0) {
            w.memo_stamp = stamp_counter_;
            // Descriptors are replaced in ring order. A grain whose descriptor is overwritten
            // keeps its stamp, and since stamps are not reused its memo entries stay valid.
            descriptors_[static_cast<std::size_t>(next_)] =
                Descriptor{w.length, w.width_bits, w.peak_bits, shape, stamp_counter_};
            // The last stamp is handed out once; then memoising stops for new windows.
            stamp_counter_ = stamp_counter_ == 0xFFFFFFFFu ? 0 : stamp_counter_ + 1;
            next_ = (next_ + 1) % descriptors_.size();
        }
    }
    // Folding ages into the table is allowed when it spans one launch interval per descriptor.
    // With mask 8191, an interval of 1200 and 4 descriptors, 8192 is at least 4800, so the index
    // is masked. Otherwise the plain age is the index and ages beyond the table are computed.
    w.masked_index = static_cast<double>(mask_) + 1.0 >= launch_interval * static_cast<double>(descriptors_.size());
    return w;
}

// The binding and its table view are not copied, so a window marked prepared relies on both caches
// being bound to the same table.
void GrainWindowCache::copy_state(const GrainWindowCache& source) {
    pcm_core::require(descriptors_.size() == source.descriptors_.size() && values_.size() == source.values_.size(),
                      "grain checkpoint twins have equal tables");
    std::copy(source.descriptors_.begin(), source.descriptors_.end(), descriptors_.begin());
    std::copy(source.values_.begin(), source.values_.end(), values_.begin());
    mask_ = source.mask_;
    next_ = source.next_;
    stamp_counter_ = source.stamp_counter_;
}

double GrainWindowCache::value(const GrainWindow& window, std::uint64_t age) {
    if (window.prepared) {
        pcm_core::require(bound(), "birth bound table");
        return age < table_.count ? table_.values[static_cast<std::size_t>(age)] : grain_window_value(window, age);
    }
    // The age must fit the low 32 bits of the key, or it would run into the stamp.
    if (window.memo_stamp == 0 || age >= (std::uint64_t{1} << 32)) {
        return grain_window_value(window, age);
    }
    const std::uint64_t index = window.masked_index ? age & mask_ : age;
    if (index >= values_.size()) {
        return grain_window_value(window, age);
    }
    // Stamp and age together name one value: stamp 3 at age 5 gives 3 * 2^32 + 5. Windows that
    // share an index differ in key, so a collision costs a new computation but never returns a
    // wrong value.
    const std::uint64_t key = age + (static_cast<std::uint64_t>(window.memo_stamp) << 32);
    Value& entry = values_[static_cast<std::size_t>(index)];
    if (entry.key != key) {
        entry = Value{key, grain_window_value(window, age)};
    }
    return entry.value;
}

}  // namespace synth_core
