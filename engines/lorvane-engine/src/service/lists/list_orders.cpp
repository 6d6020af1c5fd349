#include "lorvane_engine/service/lists/list_orders.hpp"

namespace lorvane_engine {

void sort_project_notes(std::span<Note> notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.pitch != b.pitch) return a.pitch < b.pitch;
        return a.id < b.id;
    });
}

bool asset_name_before(std::string_view a, std::string_view b) {
    // std::string_view compares through char_traits<char>, which orders as
    // unsigned char, and puts a prefix before the longer name.
    return a.compare(b) < 0;
}

}  // namespace lorvane_engine
