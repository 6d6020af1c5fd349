/*
 * Finds galleys by linear probing over slots that number the entries of a dense list. The caller
 * hashes a key, tries find, and after a miss inserts with the same hash. Dropping entries
 * renumbers the rest, so the slots are then rebuilt.
 */
#include "text/galley_cache.hpp"

#include <algorithm>
#include <functional>

namespace tessix_ui::text {

namespace {

constexpr std::size_t min_slots = 64;

std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

}  // namespace

std::uint64_t GalleyCache::hash(const Key& key) {
    std::uint64_t h = std::hash<std::string_view>{}(key.text);
    h = mix(h, (static_cast<std::uint64_t>(key.size_bits) << 32) | key.wrap_bits);
    h = mix(h, static_cast<std::uint64_t>(key.family->kind()));
    if (!key.family->name().empty()) {
        h = mix(h, std::hash<std::string_view>{}(key.family->name()));
    }
    // Spread the high bits into the low ones that pick the slot.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 32);
}

// The pointer goes into entries_, so the galley must be copied out before the next insert, drop or
// clear.
const GalleyRef* GalleyCache::find(const Key& key, std::uint64_t h, std::uint64_t frame) {
    if (slots_.empty()) {
        return nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    const auto low = static_cast<std::uint32_t>(h);
    // Ends because insert keeps at least half the slots empty. The low hash bits can reject an
    // entry without reading it; the full comparison settles equal hashes.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot slot = slots_[i];
        if (slot.entry == 0) {
            return nullptr;
        }
        if (slot.hash_low != low) {
            continue;
        }
        Entry& e = entries_[slot.entry - 1];
        if (e.hash == h && e.size_bits == key.size_bits && e.wrap_bits == key.wrap_bits &&
            families_[e.family] == *key.family &&
            std::string_view(texts_).substr(e.text_offset, e.text_length) == key.text) {
            e.last_used = frame;
            return &e.galley;
        }
    }
}

// Does not look for a duplicate, so the key must have missed in find. The text offset is the
// buffer's size before the append.
void GalleyCache::insert(const Key& key, std::uint64_t h, GalleyRef galley, std::uint64_t frame) {
    entries_.push_back({h, texts_.size(), static_cast<std::uint32_t>(key.text.size()), key.size_bits, key.wrap_bits,
                        family_index(*key.family), std::move(galley), frame});
    texts_.append(key.text);
    // At most half the slots are taken.
    if (entries_.size() * 2 > slots_.size()) {
        // The first entry makes 64 slots; the 33rd, as 66 exceeds 64, makes bit_ceil(132) = 256.
        // The rebuild also places the new entry.
        rebuild(std::max(min_slots, std::bit_ceil(entries_.size() * 4)));
    } else {
        place(static_cast<std::uint32_t>(entries_.size() - 1));
    }
}

void GalleyCache::drop_unused_since(std::uint64_t frame) {
    const std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return e.last_used < frame; });
    if (entries_.size() != before) {
        std::string kept;
        // Entries keep their order, so copying their texts in turn packs the buffer, and each
        // offset moves with its text.
        for (Entry& e : entries_) {
            const std::size_t offset = kept.size();
            kept.append(texts_, e.text_offset, e.text_length);
            e.text_offset = offset;
        }
        texts_ = std::move(kept);
        // With no entries left the table has no slots, which find tests for before it makes a
        // mask.
        rebuild(entries_.empty() ? 0 : std::max(min_slots, std::bit_ceil(entries_.size() * 4)));
    }
}

void GalleyCache::clear() {
    entries_.clear();
    slots_.clear();
    texts_.clear();
    families_.clear();
}

std::uint32_t GalleyCache::family_index(const FontFamily& family) {
    const auto it = std::find(families_.begin(), families_.end(), family);
    if (it != families_.end()) {
        return static_cast<std::uint32_t>(it - families_.begin());
    }
    families_.push_back(family);
    return static_cast<std::uint32_t>(families_.size() - 1);
}

void GalleyCache::rebuild(std::size_t slot_count) {
    slots_.assign(slot_count, Slot{});
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        place(i);
    }
}

void GalleyCache::place(std::uint32_t entry_index) {
    // The slot count is a power of two, so the mask wraps the index: with 64 slots, 63 is followed
    // by 0.
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t h = entries_[entry_index].hash;
    std::size_t i = h & mask;
    while (slots_[i].entry != 0) {
        i = (i + 1) & mask;
    }
    slots_[i] = {static_cast<std::uint32_t>(h), entry_index + 1};
}

}  // namespace tessix_ui::text
