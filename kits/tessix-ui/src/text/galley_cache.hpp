// The galleys laid out recently, found by (text, size, wrap width, family).
// An open-addressing table of entry numbers over a dense entry list whose
// texts sit one after another in one buffer: a frame that asks for its
// texts in the same order as the frame before walks entries and texts in
// memory order. Not locked: Fonts holds its lock around every call.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_ui/text/galley.hpp"

namespace tessix_ui::text {

class GalleyCache {
public:
    struct Key {
        std::string_view text;
        std::uint32_t size_bits = 0;
        std::uint32_t wrap_bits = 0;
        const FontFamily* family = nullptr;
    };

    static std::uint64_t hash(const Key& key);

    // The cached galley, marked as used in `frame`; null when none.
    const GalleyRef* find(const Key& key, std::uint64_t hash, std::uint64_t frame);
    void insert(const Key& key, std::uint64_t hash, GalleyRef galley, std::uint64_t frame);
    // Drops the entries last used before `frame`.
    void drop_unused_since(std::uint64_t frame);
    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t hash = 0;
        std::size_t text_offset = 0;  // in texts_
        std::uint32_t text_length = 0;
        std::uint32_t size_bits = 0;
        std::uint32_t wrap_bits = 0;
        std::uint32_t family = 0;  // in families_
        GalleyRef galley;
        std::uint64_t last_used = 0;
    };
    struct Slot {
        std::uint32_t hash_low = 0;
        std::uint32_t entry = 0;  // index + 1; 0 for an empty slot
    };

    void rebuild(std::size_t slot_count);
    void place(std::uint32_t entry_index);
    std::uint32_t family_index(const FontFamily& family);

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    std::string texts_;
    std::vector<FontFamily> families_;
};

}  // namespace tessix_ui::text
