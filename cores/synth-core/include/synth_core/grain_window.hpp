// Grain windows: the window of one grain (Hann, triangle, Gaussian or
// Tukey, its peak skewed to a position within the grain), its values by
// age, prepared window tables shared between clouds, and the small memo
// cache keyed by a window's shape and the grain's age. The first and the
// last sample of every window are 0. The cache is sized once at
// construction and allocates nothing afterwards; one owner, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace synth_core {

enum class GrainWindowShape : std::uint8_t { Hann = 0, Triangle = 1, Gaussian = 2, Tukey = 3 };

struct GrainWindow {
    std::uint64_t length = 2;  // samples
    double width = 0.5;        // Gaussian width or Tukey taper
    double peak = 0.5;         // position of the peak within the grain, 0..1
    double gauss_floor = 0.1353352832366127;  // exp(-0.5 / width^2)
    std::uint32_t width_bits = 0x3f000000;    // the 32-bit patterns compared exactly
    std::uint32_t peak_bits = 0x3f000000;
    GrainWindowShape shape = GrainWindowShape::Hann;
    std::uint32_t memo_stamp = 0;  // 0: not memoised
    bool masked_index = false;     // memo index = age AND mask
    bool prepared = false;         // read from the cache's prepared table
};

// The window for sanitised width (0.05..1) and peak (0.05..0.95); length
// at least 2.
GrainWindow make_grain_window(float width, float peak, GrainWindowShape shape, std::uint64_t length);

// The value at age (0 at age 0 and from length - 1 on).
double grain_window_value(const GrainWindow& window, std::uint64_t age);

// A window of fixed shape and length with its values by age.
struct PreparedGrainWindow {
    std::uint64_t length = 0;
    std::uint32_t width_bits = 0;
    std::uint32_t peak_bits = 0;
    GrainWindowShape shape = GrainWindowShape::Hann;
    std::vector<double> values;
};

PreparedGrainWindow prepare_grain_window(float width, float peak, GrainWindowShape shape, std::uint64_t length);

// A window table held in the synthesizer's shared memory: `count` values
// of the window of `length` samples with these shape parameters. The
// memory outlives every cloud that reads it.
struct SharedGrainWindowView {
    const double* values = nullptr;
    std::uint64_t count = 0;
    std::uint64_t length = 0;
    std::uint32_t width_bits = 0;
    std::uint32_t peak_bits = 0;
    GrainWindowShape shape = GrainWindowShape::Hann;
};

// What a granular node hands its clouds: tag 0 a table shared by reference
// count (`window`), 1 a table held in the synthesizer's shared memory
// (`shared`), 2 none.
struct GrainWindowBinding {
    std::uint64_t tag = 2;
    std::shared_ptr<const PreparedGrainWindow> window;
    SharedGrainWindowView shared;
};

// The table sizes of one granular node's storage plan.
struct GrainStorageLayout {
    std::uint64_t slot_count = 0;
    std::uint64_t descriptor_count = 0;
    std::uint64_t value_count = 0;
    std::uint64_t value_mask = 0;
};

class GrainWindowCache {
public:
    struct Descriptor {
        std::uint64_t length = 0;
        std::uint32_t width_bits = 0;
        std::uint32_t peak_bits = 0;
        GrainWindowShape shape = GrainWindowShape::Hann;
        std::uint32_t stamp = 0;  // 0: empty
    };
    struct Value {
        std::uint64_t key = 0;  // age + stamp x 2^32
        double value = 0.0;
    };

    // A binding with tag 0 or 1 must carry its table ("birth bound table").
    GrainWindowCache(const GrainStorageLayout& layout, GrainWindowBinding binding);

    // The window of a new grain: marked prepared when the bound table has
    // exactly its length, width, peak and shape; otherwise memoised under
    // the stamp of an equal descriptor or of a new one (not triangles, not
    // once the stamps ran out). launch_interval is in samples.
    GrainWindow bind(float width, float peak, GrainWindowShape shape, std::uint64_t length, double launch_interval);

    // The value through the prepared table or the memo (what the cloud uses
    // while four or more grains sound, and always for prepared windows);
    // ages beyond the tables are computed.
    double value(const GrainWindow& window, std::uint64_t age);

    bool bound() const { return binding_.tag != 2; }
    const std::vector<Descriptor>& descriptors() const { return descriptors_; }
    const std::vector<Value>& values() const { return values_; }
    std::uint32_t stamp_counter() const { return stamp_counter_; }
    // The descriptor and value tables, indices and counter of a twin of
    // equal sizes (the binding stays).
    void copy_state(const GrainWindowCache& source);
    void set_stamp_counter(std::uint32_t counter) { stamp_counter_ = counter; }

private:
    GrainWindowBinding binding_;
    SharedGrainWindowView table_;  // the bound table, whichever its tag
    std::vector<Descriptor> descriptors_;
    std::vector<Value> values_;
    std::uint64_t mask_;
    std::uint64_t next_ = 0;
    std::uint32_t stamp_counter_ = 1;
};

}  // namespace synth_core
