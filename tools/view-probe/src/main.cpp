// view-probe: the staff view's engraving of a project from the command line.
//
//   view-probe staff-layout (--study | PROJECT.lvpack) --width W --height H [--zoom Z] [--pdf OUT]
//   view-probe shot staff (--study | PROJECT.lvpack) --size WxH [--zoom Z] [--playhead-bar N]
//              --out FILE.png [--dump FILE.json]
//   view-probe shot roll (--study | PROJECT.lvpack) --size WxH [--playhead SECONDS] --out FILE.png
//              [--dump FILE.json]
//
// Builds the project's notation (the built-in study "First Light", or the
// bundle's project), engraves it with the project's chords as chord symbols
// and prints every list of the staff layout as JSON; --pdf also writes the
// PDF export of the same project. Bad arguments exit with 2, a project or
// PDF that cannot be made with 1. The shot shows the staff view in a real
// window (bar N counted from 1, the playhead at its start) and writes the
// last frame as PNG, with the layout and the content origin on screen as
// JSON when asked. `shot roll` shows the project's notes in the piano roll
// (toolbar, velocity lane, velocity colours) with a waveform strip of levels
// made from a generated tone and one fader strip under it, writes the
// window as PNG and, with --dump, every visible note's rectangle, the lit
// keys and the strips' rectangles as JSON.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/service/export/export_pdf.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"
#include "pcm_core/waveform_levels.hpp"
#include "project_core/json_value.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_notation_kit/music_font.hpp"
#include "tessix_notation_kit/staff_layout.hpp"
#include "tessix_notation_kit/staff_paint.hpp"
#include "tessix_notation_kit/staff_view.hpp"
#include "tessix_studio_kit/fader/fader.hpp"
#include "tessix_studio_kit/piano_roll/paint.hpp"
#include "tessix_studio_kit/piano_roll/widget.hpp"
#include "tessix_studio_kit/waveform/preview.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui_sdl/native.hpp"

namespace {

using project_core::JsonValue;
using namespace tessix_notation_kit;

// Ends with a newline of its own, so usage adds none after it.
constexpr std::string_view kUsage =
    "usage: view-probe staff-layout (--study | PROJECT.lvpack) --width W --height H [--zoom Z] [--pdf OUT]\n"
    "       view-probe shot staff (--study | PROJECT.lvpack) --size WxH [--zoom Z] [--playhead-bar N]\n"
    "                  --out FILE.png [--dump FILE.json]\n"
    "       view-probe shot roll (--study | PROJECT.lvpack) --size WxH [--playhead SECONDS] --out FILE.png\n"
    "                  [--dump FILE.json]\n";

// Returns the exit code for bad arguments, so a parser can stop with "return usage(...)" and main
// passes the 2 on unchanged. The text goes to stderr and leaves stdout to the JSON.
int usage(std::string_view problem) {
    fmt::print(stderr, "view-probe: {}\n{}", problem, kUsage);
    return 2;
}

// Accepts the text only if the whole of it is one number. For "1.5x" from_chars stops at the x, so
// end is not the end of the text and the result is none. Empty text gives an error code, and "inf"
// or "nan" parse but fail isfinite. A negative number passes, so a caller that can't use one has
// to check for it.
std::optional<float> finite_number(std::string_view text) {
    float value = 0.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// These small helpers fix which kind of JSON value a field becomes, so the tables below don't
// depend on the field's own C++ type. Narrow integers widen to 64 bits on the way in.
JsonValue number(double v) { return JsonValue{v}; }
JsonValue integer(std::uint64_t v) { return JsonValue{v}; }
JsonValue text(std::string v) { return JsonValue{std::move(v)}; }
JsonValue flag(bool v) { return JsonValue{v}; }
// For fields that can be negative, such as an alteration of -1; through integer() that would wrap
// round to a huge unsigned number.
JsonValue signed_integer(std::int64_t v) { return JsonValue{v}; }

// Turns a vector into a JSON array in the same order, so an element's position in the dump is its
// index in the layout's list. row may return an Object or an Array, since either can be wrapped in
// a JsonValue; the spacing anchors use the Array form.
template <class T, class F>
JsonValue list(const std::vector<T>& items, F&& row) {
    JsonValue::Array out;
    out.reserve(items.size());
    for (const T& item : items) out.push_back(JsonValue{row(item)});
    return JsonValue{std::move(out)};
}

// Shared by the system headers and the measure headers, so a clef has the same keys in both
// places.
JsonValue::Object clef_json(const ClefMark& c) {
    return {{"staff_top", number(c.staff_top)}, {"staff_space", number(c.staff_space)}, {"x", number(c.x)},
            {"kind", integer(c.kind)}, {"line", integer(c.line)}, {"octave_shift", signed_integer(c.octave_shift)}};
}

// Serves the naturals of a measure header as well as the key accidentals, as both lists hold
// KeyAccidental.
JsonValue::Object key_json(const KeyAccidental& k) {
    return {{"x", number(k.x)}, {"y", number(k.y)}, {"alteration", signed_integer(k.alteration)}};
}

// Copies the layout field by field under the same names, with one array per list. Both
// staff-layout and the dump of shot staff go through here, so a key added or renamed changes both
// outputs. A new field in StaffLayout doesn't show up until it is given a line here.
JsonValue layout_json(const StaffLayout& l) {
    JsonValue::Object o;
    o["staff_space"] = number(l.staff_space);
    o["staff_count"] = integer(l.staff_count);
    o["width"] = number(l.width);
    o["height"] = number(l.height);
    o["content_width"] = number(l.content_width);
    o["content_height"] = number(l.content_height);
    // Null says that the layout carries no zoom value, which a reader can tell apart from any
    // number.
    o["zoom"] = l.zoom ? number(*l.zoom) : JsonValue{nullptr};
    o["has_chord_row"] = flag(l.has_chord_row);
    o["ticks_per_quarter"] = integer(l.ticks_per_quarter);
    o["slots"] = list(l.slots, [](const MeasureSlot& s) {
        return JsonValue::Object{{"number", text(s.number)},       {"index", integer(s.index)},
                                 {"measure_index", integer(s.measure_index)}, {"start_tick", integer(s.start_tick)},
                                 {"end_tick", integer(s.end_tick)}};
    });
    o["systems"] = list(l.systems, [](const StaffSystem& s) {
        return JsonValue::Object{
            {"x", number(s.x)},
            {"top", number(s.top)},
            {"width", number(s.width)},
            {"bottom", number(s.bottom)},
            {"staff_top", number(s.staff_top)},
            {"staff_gap", number(s.staff_gap)},
            {"measures", list(s.measures, [](const SystemMeasure& m) {
                 // slot and score_measure are two separate indices. shot_captions copies the first
                 // into its captions and uses the second to look up the part's measure, so they
                 // must not be swapped.
                 return JsonValue::Object{{"x0", number(m.x0)}, {"top", number(m.top)},
                                          {"x1", number(m.x1)}, {"bottom", number(m.bottom)},
                                          {"slot", integer(m.slot)}, {"score_measure", integer(m.score_measure)}};
             })}};
    });
    o["notes"] = list(l.notes, [](const PlacedNote& n) {
        return JsonValue::Object{{"event_id", integer(n.event_id)},
                                 {"slot", integer(n.slot)},
                                 {"system", integer(n.system)},
                                 {"staff_position", signed_integer(n.staff_position)},
                                 {"head_x", number(n.head_x)},
                                 {"head_y", number(n.head_y)},
                                 {"chord_x", number(n.chord_x)},
                                 {"stem_x", number(n.stem_x)},
                                 {"stem_end_y", number(n.stem_end_y)},
                                 {"onset", integer(n.onset)},
                                 {"duration", integer(n.duration)},
                                 {"system_left", number(n.system_left)},
                                 {"system_width", number(n.system_width)},
                                 {"voice", integer(n.voice)},
                                 {"staff", integer(n.staff)},
                                 {"octave", integer(n.octave)},
                                 {"accidental_column", integer(n.accidental_column)},
                                 {"step", integer(n.step)},
                                 {"value_flags", integer(n.value_flags)},
                                 {"shows_accidental", flag(n.shows_accidental)},
                                 {"accidental", signed_integer(n.accidental)},
                                 {"displaced", flag(n.displaced)},
                                 {"beamed", flag(n.beamed)},
                                 {"stem_up", flag(n.stem_up)},
                                 {"carries_stem", flag(n.carries_stem)},
                                 {"column_offset", number(n.column_offset)}};
    });
    o["rests"] = list(l.rests, [](const PlacedRest& r) {
        return JsonValue::Object{{"slot", integer(r.slot)}, {"x", number(r.x)}, {"y", number(r.y)},
                                 {"dots", integer(r.dots)}, {"value_index", integer(r.value_index)},
                                 {"voice", integer(r.voice)}, {"staff", integer(r.staff)}};
    });
    o["beams"] = list(l.beams, [](const PlacedBeam& b) {
        return JsonValue::Object{{"x0", number(b.x0)},         {"y0", number(b.y0)},
                                 {"x1", number(b.x1)},         {"y1", number(b.y1)},
                                 {"slot", integer(b.slot)},    {"staff", integer(b.staff)},
                                 {"beam_count", integer(b.beam_count)}, {"stem_up", flag(b.stem_up)}};
    });
    // Ties and slurs are both lists of NoteLink, so one row function serves the two.
    const auto link = [](const NoteLink& k) {
        return JsonValue::Object{{"first", integer(k.first)}, {"second", integer(k.second)}};
    };
    o["ties"] = list(l.ties, link);
    o["slurs"] = list(l.slurs, link);
    o["tuplets"] = list(l.tuplets, [](const TupletBracket& t) {
        return JsonValue::Object{{"text", text(t.text)}, {"slot", integer(t.slot)},   {"x0", number(t.x0)},
                                 {"x1", number(t.x1)},   {"y", number(t.y)},          {"bracket", flag(t.bracket)},
                                 {"below", flag(t.below)}};
    });
    o["braces"] = list(l.braces, [](const SystemBrace& b) {
        return JsonValue::Object{{"system", integer(b.system)}, {"x", number(b.x)}, {"top", number(b.top)},
                                 {"bottom", number(b.bottom)}};
    });
    o["system_headers"] = list(l.system_headers, [](const SystemHeader& h) {
        return JsonValue::Object{{"system", integer(h.system)},
                                 {"clefs", list(h.clefs, clef_json)},
                                 {"key_accidentals", list(h.key_accidentals, key_json)}};
    });
    o["measure_headers"] = list(l.measure_headers, [](const MeasureHeader& h) {
        return JsonValue::Object{{"slot", integer(h.slot)},
                                 {"clefs", list(h.clefs, clef_json)},
                                 {"naturals", list(h.naturals, key_json)},
                                 {"key_accidentals", list(h.key_accidentals, key_json)}};
    });
    o["barline_marks"] = list(l.barline_marks, [](const BarlineMark& b) {
        return JsonValue::Object{{"x", number(b.x)},       {"top", number(b.top)},
                                 {"bottom", number(b.bottom)}, {"kind", integer(b.kind)},
                                 {"bar_style", integer(b.bar_style)}, {"repeat_count", integer(b.repeat_count)}};
    });
    o["time_signatures"] = list(l.time_signatures, [](const TimeSignatureMark& t) {
        return JsonValue::Object{{"system", integer(t.system)}, {"x", number(t.x)}, {"beats", integer(t.beats)},
                                 {"beat_type", integer(t.beat_type)}};
    });
    o["endings"] = list(l.endings, [](const EndingBracket& e) {
        return JsonValue::Object{{"label", text(e.label)},   {"system", integer(e.system)},
                                 {"x0", number(e.x0)},       {"x1", number(e.x1)},
                                 {"y", number(e.y)},         {"open_start", flag(e.open_start)},
                                 {"open_end", flag(e.open_end)}};
    });
    // Each anchor becomes a two-element array, fraction first and x second, and not an object with
    // keys; a reader of the dump depends on that order.
    o["slot_spacing"] = list(l.slot_spacing, [](const SlotSpacing& s) {
        return JsonValue::Object{{"length", number(s.length)}, {"anchors", list(s.anchors, [](const SpacingAnchor& a) {
                                                                     return JsonValue::Array{number(a.fraction),
                                                                                             number(a.x)};
                                                                 })}};
    });
    return JsonValue{std::move(o)};
}

// The built-in study or the bundle's project; none (reported) when the
// bundle cannot be opened.
std::optional<lorvane_engine::Project> open_project(bool study, const std::optional<std::string>& bundle) {
    // The study wins without a look at bundle. When study is false, bundle must hold a path,
    // because it is dereferenced without a check; both conditions are settled by the callers' test
    // that exactly one of the two was given.
    if (study) return lorvane_engine::build_study_project("First Light");
    auto opened = lorvane_engine::open_bundle(*bundle);
    if (!opened) {
        fmt::print(stderr, "view-probe: {}\n", opened.error());
        return std::nullopt;
    }
    // Moved out, as the opened bundle is a local that ends here and the project would otherwise be
    // copied.
    return std::move(opened->project);
}

// Carries label, measure index and offset over into the type the staff layout takes, one symbol
// per mark and in the same order. It is a template so that the mark type needn't be named here.
template <class Marks>
std::vector<StaffChordSymbol> chord_symbols_of(const Marks& marks) {
    std::vector<StaffChordSymbol> chords;
    chords.reserve(marks.size());
    for (const auto& m : marks) chords.push_back({m.label, m.measure_index, m.offset});
    return chords;
}

// Parses and checks all arguments first, then opens the project, engraves it, writes the PDF if
// asked and prints the JSON last. An error on the way therefore leaves stdout empty, and a caller
// that reads it never gets a layout together with a failing exit code.
int staff_layout_command(const std::vector<std::string_view>& args) {
    bool study = false;
    std::optional<std::string> bundle;
    std::optional<float> width;
    std::optional<float> height;
    std::optional<float> zoom;
    std::optional<std::string> pdf;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // An option that stands last has no value and matches none of the value branches. As it
        // starts with "-" it can't be taken for a bundle either, so it ends as an unexpected
        // argument.
        const bool has_value = i + 1 < args.size();
        if (a == "--study") {
            study = true;
        } else if ((a == "--width" || a == "--height" || a == "--zoom") && has_value) {
            const auto value = finite_number(args[++i]);
            // a still names the option, while args[i] is by now its value, because i was moved on
            // in the line above. Both are needed for the message.
            if (!value) return usage(fmt::format("{} needs a finite number, not \"{}\"", a, args[i]));
            (a == "--width" ? width : a == "--height" ? height : zoom) = *value;
        } else if (a == "--pdf" && has_value) {
            pdf = std::string(args[++i]);
        } else if (!a.starts_with("-") && !bundle) {
            // Only the first plain argument becomes the bundle; a second one falls through to the
            // error below.
            bundle = std::string(a);
        } else {
            return usage(fmt::format("unexpected argument \"{}\"", a));
        }
    }
    // The two are equal when both were given (true, true) and when neither was (false, false), so
    // this one test refuses both cases. open_project relies on it.
    if (study == bundle.has_value()) return usage("give either --study or one project bundle");
    if (!width || !height) return usage("--width and --height are required");

    std::optional<lorvane_engine::Project> opened_project = open_project(study, bundle);
    if (!opened_project) return 1;
    const lorvane_engine::Project& project = *opened_project;
    const lorvane_engine::Notation notation = lorvane_engine::build_notation(project);
    // The marks are placed against the same timeline that becomes score.slots below, so their
    // measure indices and the slots speak of the same bars.
    const auto marks = lorvane_engine::pdf_chord_marks(project, notation.timeline);
    const std::vector<StaffChordSymbol> chords = chord_symbols_of(marks);
    // Only the first part is engraved. A score with no parts gives a null pointer, which is passed
    // on to build_staff_layout as it is.
    const score_core::ScorePart* part = notation.score.parts.empty() ? nullptr : &notation.score.parts.front();
    StaffScoreRef score;
    score.slots = notation.timeline;
    score.ticks_per_quarter = project.clock.ppq();
    score.chord_symbols = chords;
    const auto layout = build_staff_layout(score, part, zoom,
                                           *width, *height);
    if (pdf) {
        auto bytes = lorvane_engine::export_pdf(project, true);
        if (!bytes) {
            fmt::print(stderr, "view-probe: {}\n", bytes.error());
            return 1;
        }
        // Binary mode keeps the PDF's bytes unchanged on platforms that would translate line ends.
        std::ofstream out(*pdf, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        // One test covers the whole file: a failed open or write leaves the stream in a failed
        // state, which is still set after flush. Without the flush, an error on the last buffered
        // bytes would show only in the destructor, where nobody sees it.
        if (!out.flush()) {
            fmt::print(stderr, "view-probe: cannot write \"{}\"\n", *pdf);
            return 1;
        }
    }
    fmt::print("{}\n", project_core::value_to_json_pretty(layout_json(*layout)));
    return 0;
}


// The staff view in a real window: frames until idle (at most 60), the
// last written as PNG; the dump holds the layout and the content origin.
// What the last frame showed; outlives the window's app.
struct ShotCaption {
    // The slot of the measure box that the caption belongs to; several captions can share it.
    std::uint64_t slot = 0;
    std::string text;
    tessix_ui::Rect rect;  // content pixels, as the layout's
};
// Owned by the command and filled by StaffShot through a reference. layout is null until a frame
// has drawn the staff, and as a shared pointer it keeps the layout alive after the app is gone.
struct ShotResult {
    std::shared_ptr<const StaffLayout> layout;
    tessix_ui::Vec2 origin;
    std::vector<ShotCaption> captions;
};

// The chord captions the staff view paints over every measure box.
std::vector<ShotCaption> shot_captions(const tessix_ui::Painter& painter, const StaffScoreRef& score,
                                       const score_core::ScorePart* part, const StaffLayout& layout) {
    std::vector<ShotCaption> out;
    // With no part there are no measures to read divisions from, so the result is empty.
    if (part == nullptr) return out;
    for (const StaffSystem& system : layout.systems) {
        for (const SystemMeasure& box : system.measures) {
            // A box can point past the end of the part's measures, and is then skipped so that the
            // lookup below stays in range. In a part of 8 measures, indices 0 to 7 pass and 8
            // doesn't.
            if (box.score_measure >= part->measures.size()) continue;
            // Read anew for each box, as the divisions are an attribute of the measure and may
            // differ between bars.
            const std::uint16_t divisions = part->measures[box.score_measure].attributes.divisions;
            for (const PlacedCaption& c : measure_captions(painter, score, box, layout, divisions, layout.staff_space)) {
                // The position is the caption's top left corner. A galley of 30 by 12 at (100, 20)
                // gives a rectangle from (100, 20) to (130, 32).
                out.push_back({box.slot, c.galley->text,
                               tessix_ui::Rect::from_min_size(c.pos, {c.galley->width, c.galley->height})});
            }
        }
    }
    return out;
}

// The app behind shot staff. Each pass paints the view and then overwrites the shared result, so
// after the run the result describes the last pass. The result is held by reference and must
// outlive the app; the command declares it before run_native for that reason.
class StaffShot : public tessix_ui_sdl::App {
 public:
    StaffShot(const lorvane_engine::Project& project, const lorvane_engine::Notation& notation,
              std::span<const StaffChordSymbol> chords, std::optional<float> zoom,
              std::optional<std::uint64_t> playhead_slot, ShotResult& result)
        : zoom_(zoom), playhead_slot_(playhead_slot), result_(result) {
        // Sets up the same score fields as staff_layout_command, and the parts too, since the view
        // takes its input from the score alone. The chords come in as a span, so the command's
        // vector has to live as long as the app.
        score_.slots = notation.timeline;
        score_.ticks_per_quarter = project.clock.ppq();
        score_.chord_symbols = chords;
        score_.parts = notation.score.parts;
    }

    void ui(const tessix_ui::Context& ctx) override {
        tessix_ui::Ui root = ctx.background_ui();
        const tessix_kit::KitTheme theme = tessix_kit::theme_for_context(ctx);
        root.painter().rect_filled(ctx.screen_rect(), {}, theme.background);
        tessix_ui::ScrollArea::both().id_salt("staff").auto_shrink(false, false).show(root, [&](tessix_ui::Ui& content) {
            StaffViewInput input;
            input.zoom = zoom_;
            input.score = score_;
            // A member and not a local, so that the view finds the same follow state again in the
            // next pass.
            input.follow_state = &follow_;
            input.playhead_slot = playhead_slot_;
            // A bar after the last one has no start tick to look up. With 8 slots, bar 9 arrives
            // as slot 8, fails this test, and the tick keeps its default, while the slot itself is
            // passed on.
            if (playhead_slot_ && *playhead_slot_ < score_.slots.size()) {
                input.playhead_tick = score_.slots[*playhead_slot_].start_tick;
            }
            // Both rectangles are read before the view is drawn, because placing a widget in the
            // content uses up space and available_rect would no longer start at the top left.
            const tessix_ui::Vec2 top_left = content.available_rect().min;
            const tessix_ui::Rect visible = content.clip_rect();
            (void)staff_view(content, input, visible, false, nullptr);
            // A floor of 120 for very low windows: a visible height of 90 engraves as 120, and one
            // of 600 stays 600.
            const float view_height = std::max(visible.height(), 120.0f);
            const score_core::ScorePart* part = score_.parts.empty() ? nullptr : &score_.parts.front();
            // Asks for the layout with the view's own score, zoom and visible width, so that the
            // dump can be compared with the picture. If the view's input changes above, this call
            // has to follow, or the two drift apart.
            result_.layout = engrave_staff_layout(content, score_, part, zoom_, visible.width(), view_height).layout;
            // The first height is that of the area the content sits in, the second that of the
            // layout itself. A layout of 300 in a view of 600 passes 600 and 300; one of 800 in
            // the same view passes 800 twice.
            result_.origin = staff_content_origin(top_left, std::max(result_.layout->content_height, view_height),
                                                  result_.layout->content_height);
            // Needs result_.layout from the lines above, and the painter of this pass to lay out
            // the caption text.
            result_.captions = shot_captions(content.painter(), score_, part, *result_.layout);
        });
    }

 private:
    StaffScoreRef score_;
    StaffFollowState follow_;
    std::optional<float> zoom_;
    std::optional<std::uint64_t> playhead_slot_;
    ShotResult& result_;
};

// "WxH" with both sides 64..8192.
std::optional<std::pair<int, int>> size_argument(std::string_view v) {
    // For "1280x720" x is 4, so the width is read from the first four characters and the height
    // from the rest. Only a small "x" splits the two.
    const std::size_t x = v.find('x');
    int w = 0;
    int h = 0;
    // Without an "x" the range is empty, so nothing past the text is read; the test below then
    // refuses it.
    const auto width = std::from_chars(v.data(), v.data() + (x == std::string_view::npos ? 0 : x), w);
    // The order counts: the "x" must be known to exist before x + 1 is used as an offset. The
    // height's error code needs no test of its own. For "1280x", or a height too large for int,
    // the pointer does reach the end, but h stays 0 and fails h >= 64. Since each number must end
    // exactly where its part ends, "1280x720p" is refused as well.
    const bool ok = x != std::string_view::npos && width.ec == std::errc() && width.ptr == v.data() + x &&
                    std::from_chars(v.data() + x + 1, v.data() + v.size(), h).ptr == v.data() + v.size() &&
                    w >= 64 && h >= 64 && w <= 8192 && h <= 8192;
    if (!ok) return std::nullopt;
    return std::pair{w, h};
}

// Parses like staff_layout_command, with a size in pixels in place of width and height, then opens
// the window and reads the ShotResult once it has closed. The PNG is left to the capture option;
// only the dump is written here.
int shot_staff_command(const std::vector<std::string_view>& args) {
    bool study = false;
    std::optional<std::string> bundle;
    std::optional<std::pair<int, int>> size;
    std::optional<float> zoom;
    std::optional<std::uint64_t> playhead_bar;
    std::optional<std::string> out;
    std::optional<std::string> dump;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--study") {
            study = true;
        } else if (a == "--size" && has_value) {
            size = size_argument(args[++i]);
            if (!size) return usage(fmt::format("--size needs WxH (64..8192 each), not \"{}\"", args[i]));
        } else if (a == "--zoom" && has_value) {
            const auto value = finite_number(args[++i]);
            if (!value) return usage(fmt::format("--zoom needs a finite number, not \"{}\"", args[i]));
            zoom = *value;
        } else if (a == "--playhead-bar" && has_value) {
            const std::string_view v = args[++i];
            std::uint64_t n = 0;
            const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), n);
            // 0 is refused because the bar number is lowered by one further down, and an unsigned
            // 0 would wrap round to the largest slot number.
            if (error != std::errc() || end != v.data() + v.size() || n == 0) {
                return usage(fmt::format("--playhead-bar needs a bar number from 1, not \"{}\"", v));
            }
            playhead_bar = n;
        } else if ((a == "--out" || a == "--dump") && has_value) {
            (a == "--out" ? out : dump) = std::string(args[++i]);
        } else if (!a.starts_with("-") && !bundle) {
            bundle = std::string(a);
        } else {
            return usage(fmt::format("unexpected argument \"{}\"", a));
        }
    }
    if (study == bundle.has_value()) return usage("give either --study or one project bundle");
    if (!size || !out) return usage("--size and --out are required");

    std::optional<lorvane_engine::Project> opened_project = open_project(study, bundle);
    if (!opened_project) return 1;
    const lorvane_engine::Project& project = *opened_project;
    const lorvane_engine::Notation notation = lorvane_engine::build_notation(project);
    const auto marks = lorvane_engine::pdf_chord_marks(project, notation.timeline);
    const std::vector<StaffChordSymbol> chords = chord_symbols_of(marks);
    // From a bar counted from 1 to a slot counted from 0: --playhead-bar 3 gives slot 2. Without
    // the option it stays empty and no playhead is passed.
    const std::optional<std::uint64_t> playhead_slot =
        playhead_bar ? std::optional<std::uint64_t>(*playhead_bar - 1) : std::nullopt;

    tessix_ui_sdl::RunOptions options;
    options.window.title = "view-probe";
    // The width and height asked for go in as the window's inner size, the area inside its frame.
    options.window.inner_size = {static_cast<float>(size->first), static_cast<float>(size->second)};
    options.capture = tessix_ui_sdl::CaptureOptions{*out, 60};
    options.storage_path = std::string();
    // Declared before the run and filled by the app through a reference, so it is still there when
    // the window and the app are gone.
    ShotResult shot;
    // The function is called with the window's context and makes the app. Theme and fonts are set
    // first, so they are in place before the first pass measures any text. project, notation,
    // chords and shot are captured by reference and must stay alive until run_native returns.
    const auto result = tessix_ui_sdl::run_native(options, [&](const tessix_ui::Context& ctx, tessix_ui::KeyValueStorage*) {
        ctx.set_theme_preference(tessix_ui::ThemePreference::Dark);
        (void)tessix_kit::register_kit_fonts(ctx);
        (void)register_music_font(ctx);
        return std::make_unique<StaffShot>(project, notation, chords, zoom, playhead_slot, shot);
    });
    if (!result) {
        fmt::print(stderr, "view-probe: {}\n", result.error());
        return 1;
    }
    // shot.layout is still null if no pass got as far as drawing the staff, and layout_json needs
    // a real layout.
    if (dump && shot.layout) {
        JsonValue::Object o;
        o["layout"] = layout_json(*shot.layout);
        o["captions"] = list(shot.captions, [](const ShotCaption& c) {
            return JsonValue::Object{{"slot", integer(c.slot)},          {"text", text(c.text)},
                                     {"x", number(c.rect.min.x)},        {"y", number(c.rect.min.y)},
                                     {"width", number(c.rect.width())}, {"height", number(c.rect.height())}};
        });
        // The symbols as they went into the view, next to the captions as they were placed, so
        // that a reader can match one against the other.
        o["chord_symbols"] = list(chords, [](const StaffChordSymbol& c) {
            return JsonValue::Object{{"label", text(std::string(c.label))},
                                     {"score_measure", integer(c.score_measure)},
                                     {"offset", integer(c.offset)}};
        });
        o["origin"] = JsonValue{JsonValue::Object{{"x", number(shot.origin.x)}, {"y", number(shot.origin.y)}}};
        std::ofstream file(*dump, std::ios::trunc);
        file << project_core::value_to_json_pretty(JsonValue{std::move(o)}) << "\n";
        // Tested after the flush, so a dump that couldn't be opened or fully written is reported.
        if (!file.flush()) {
            fmt::print(stderr, "view-probe: cannot write \"{}\"\n", *dump);
            return 1;
        }
    }
    return 0;
}

// Writes the two corners and no width or height. The captions in the staff dump use x, y, width
// and height instead, so readers can't treat both alike.
JsonValue rect_json(tessix_ui::Rect r) {
    return JsonValue{JsonValue::Object{
        {"x0", number(r.min.x)}, {"y0", number(r.min.y)}, {"x1", number(r.max.x)}, {"y1", number(r.max.y)}}};
}

// A 220 Hz tone whose loudness swells and fades over the piece, as levels of
// 1400 bins (8 kHz, mono).
pcm_core::WaveformSummary tone_levels(double seconds) {
    constexpr double kRate = 8000.0;
    // At least a tenth of a second, so a length of 0 still gives 800 frames and the levels aren't
    // built over nothing.
    const std::uint64_t frames = static_cast<std::uint64_t>(std::max(seconds, 0.1) * kRate);
    pcm_core::WaveformLevels levels(frames, 1400, 1);
    std::vector<float> block(4096);
    for (std::uint64_t at = 0; at < frames; at += block.size()) {
        // The last block is shorter when the frames don't fill it: 2 seconds are 16000 frames,
        // pushed as 4096 three times and then 3712.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), frames - at));
        for (std::size_t i = 0; i < n; ++i) {
            // Counted from the start of the piece and not of the block, which keeps the tone free
            // of jumps where two blocks meet.
            const double t = static_cast<double>(at + i) / kRate;
            // Runs between 0.15 and 0.95, so the tone is never silent for long and never passes
            // full scale. It is lowest at 0 and 7 seconds and highest at 3.5.
            const double swell = 0.15 + 0.8 * std::abs(std::sin(3.14159265358979 * t / 7.0));
            block[i] = static_cast<float>(swell * std::sin(2.0 * 3.14159265358979 * 220.0 * t));
        }
        // Only the first n samples are handed over; in a short last block the rest still holds the
        // samples of the block before.
        levels.push_interleaved(std::span<const float>(block.data(), n));
    }
    return std::move(levels).finish();
}

// The roll, the waveform strip and the fader strip, one frame per pass; the
// last pass's rectangles are kept for the dump.
class RollShot : public tessix_ui_sdl::App {
public:
    // The dump of the latest pass goes to `dump_text` (none: no dump).
    RollShot(const lorvane_engine::Project& project, double playhead, std::string* dump_text)
        : playhead_(playhead), dump_text_(dump_text) {
        // Everything needed from the project is copied or worked out in this constructor, and no
        // reference to it is kept. Note times change from ticks to seconds through the clock, and
        // the window, the playhead and the dump all count in seconds from here on.
        for (const lorvane_engine::Note& n : project.notes) {
            tessix_studio_kit::RollNote r;
            r.id = n.id;
            r.start = project.clock.tick_to_seconds(n.start);
            r.end = project.clock.tick_to_seconds(n.end);
            r.pitch = n.pitch;
            r.velocity = n.velocity;
            content_.insert(r);
        }
        // Kept above zero because ui divides by it to place the waveform's window.
        duration_ = std::max(project.end_seconds(), 0.1);
        // The tempo at tick 0 stands for the whole roll. The notes aren't affected by that, as
        // their times went through tick_to_seconds.
        tempo_ = project.clock.bpm_at(0);
        // Comes after duration_, since the tone has to be as long as the piece for the strip to
        // line up with the roll.
        levels_ = tone_levels(duration_);
    }

    // Draws from top to bottom, and the order matters: the roll comes first because it decides the
    // visible time window, which the waveform, its ruler and the dump then use. The rectangles are
    // stored in members on the way, and the dump is made last, when all of them belong to this
    // pass.
    void ui(const tessix_ui::Context& ctx) override {
        using tessix_ui::Rect;
        tessix_ui::Ui root = ctx.background_ui();
        const Rect screen = ctx.screen_rect();
        const float strip_height = 64.0f;
        const float ruler_height = 22.0f;
        const float fader_height = 140.0f;
        // The strips have fixed heights and the roll gets what is left. In a window 720 high that
        // is 720 - 64 - 22 - 140 - 24 = 470. The waveform and ruler then take 478 to 572 and the
        // fader 576 to 720, so a change to one height has to leave the 24 of spacing intact.
        const float roll_bottom = screen.max.y - strip_height - ruler_height - fader_height - 24.0f;
        tessix_ui::Ui roll_ui = root.child_ui(Rect{screen.min, {screen.max.x, roll_bottom}}, tessix_ui::Layout::vertical());
        // The PianoRoll is only a description and is built anew in each pass; what must last
        // between passes is in state_.
        tessix_studio_kit::PianoRoll roll(tessix_ui::Id::from_str("lorvi-roll"), tessix_studio_kit::NoteSource(content_),
                                          duration_);
        roll.set_tempo(tempo_).set_height(80.0f);  // the grid fills the region
        roll.playhead = playhead_;
        roll.show_velocity_lane = true;
        roll.velocity_colors = true;
        roll_ = tessix_studio_kit::piano_roll_widget(roll, roll_ui, state_);

        tessix_ui::Ui wave_ui = root.child_ui(
            Rect{{screen.min.x + 8.0f, roll_bottom + 8.0f}, {screen.max.x - 8.0f, roll_bottom + 8.0f + strip_height + ruler_height + 8.0f}},
            tessix_ui::Layout::vertical());
        tessix_studio_kit::WaveformPreview preview(tessix_ui::Id::from_str("lorvi-waveform"), levels_.peaks);
        const double width = roll_.window_end - roll_.window_start;
        // The window as fractions of the whole piece: 15 to 30 seconds of 60 become 0.25 and 0.5.
        preview.time_range(roll_.window_start / duration_, roll_.window_end / duration_);
        // The playhead is given as a fraction of the visible window, not of the piece. At 18
        // seconds in a window from 15 to 30 it is 3 / 15 = 0.2. Outside the window none is set,
        // and the width test keeps an empty window from dividing by zero.
        if (playhead_ >= roll_.window_start && playhead_ <= roll_.window_end && width > 0.0) {
            preview.playhead(static_cast<float>((playhead_ - roll_.window_start) / width));
        }
        const tessix_studio_kit::WaveformOutput wave = tessix_studio_kit::waveform_preview_widget(preview, wave_ui);
        wave_ = wave.response.rect;
        wave_plot_ = wave.plot;
        // Takes the edges of the plot and not of the whole widget, so the marks stand under the
        // samples they belong to. The times are whole milliseconds, cut off and not rounded.
        tessix_studio_kit::waveform_ruler(wave_ui, {wave.plot.min.x, wave.plot.max.x},
                                          static_cast<std::uint64_t>(roll_.window_start * 1000.0),
                                          static_cast<std::uint64_t>(roll_.window_end * 1000.0));

        tessix_ui::Ui fader_ui = root.child_ui(
            Rect{{screen.min.x + 8.0f, screen.max.y - fader_height - 4.0f}, {screen.min.x + 120.0f, screen.max.y}},
            tessix_ui::Layout::vertical());
        tessix_studio_kit::FaderStrip strip(tessix_ui::Id::from_str("lorvi-fader-piano"), fader_value_);
        strip.label = "Piano";
        strip.meter_level = 0.6f;
        strip.solo_state = 0;
        strip.mute_state = 0;
        strip.size(60.0f, fader_height);
        // Taken from the cursor before the strip is drawn, since drawing moves the cursor on. It
        // also has to follow strip.size, which sets the width and height read here.
        fader_ = Rect::from_min_size(fader_ui.cursor(), {strip.width, strip.height});
        (void)tessix_studio_kit::fader_strip(strip, fader_ui);
        // Replaces the text of the pass before, so the last pass wins. With no --dump the pointer
        // is null and the JSON isn't built at all.
        if (dump_text_ != nullptr) *dump_text_ = project_core::value_to_json_pretty(dump());
    }

    // Reads the rectangles and the window that ui stored, so it has a meaning only after a pass
    // has drawn the roll and both strips. It asks the content for the notes again and computes
    // their places from the grid geometry the roll returned.
    JsonValue dump() const {
        using tessix_ui::Rect;
        const tessix_studio_kit::GridGeometry& g = roll_.grid;
        const Rect view = roll_.grid_view;
        JsonValue::Array notes;
        JsonValue::Array lit;
        for (const tessix_studio_kit::RollNote& n : tessix_studio_kit::NoteSource(content_).notes_in(
                 {roll_.window_start, roll_.window_end, 0, 127})) {
            const Rect r = tessix_studio_kit::note_rect(g, n.pitch, n.start, n.end);
            // A note counts by its centre: one that reaches into the view with less than half its
            // length or height is left out, and one that sticks out by less than half is listed
            // with its full rectangle.
            if (!view.contains(r.center())) continue;
            notes.push_back(JsonValue{JsonValue::Object{{"id", integer(n.id)}, {"pitch", integer(n.pitch)},
                                                        {"rect", rect_json(r)}}});
        }
        std::vector<bool> seen(128, false);
        // A range that starts and ends at the playhead asks for the notes at that one moment, over
        // all 128 pitches.
        for (const tessix_studio_kit::RollNote& n : tessix_studio_kit::NoteSource(content_).notes_in({playhead_, playhead_, 0, 127})) {
            // Rows are counted upwards from the bottom of the grid, pitch 0 lowest. With the grid
            // ending at y 1280 and rows of 10, pitch 60 has its bottom at 680 and its top at 670.
            const float bottom = g.grid.max.y - static_cast<float>(n.pitch) * g.row_height;
            const Rect key{{g.keys.min.x, bottom - g.row_height}, {g.keys.max.x, bottom}};
            // Two notes of the same pitch under the playhead light one key, so the pitch is listed
            // once. The keys lie beside the grid view, so the view's own centre is used for x and
            // only the height is really tested.
            if (seen[n.pitch] || !view.contains({view.center().x, key.center().y})) continue;
            seen[n.pitch] = true;
            lit.push_back(JsonValue{JsonValue::Object{{"pitch", integer(n.pitch)}, {"rect", rect_json(key)}}});
        }
        // The keys' rectangle is cut to the height of the view, since the grid geometry can reach
        // beyond what is scrolled into sight.
        return JsonValue{JsonValue::Object{{"playhead", number(playhead_)},
                                           {"window", JsonValue{JsonValue::Object{{"start", number(roll_.window_start)},
                                                                                  {"end", number(roll_.window_end)}}}},
                                           {"grid", rect_json(view)},
                                           {"keys", rect_json(g.keys.intersect(Rect{{g.keys.min.x, view.min.y}, {g.keys.max.x, view.max.y}}))},
                                           {"notes", JsonValue{std::move(notes)}},
                                           {"lit_keys", JsonValue{std::move(lit)}},
                                           {"waveform", rect_json(wave_)},
                                           {"waveform_plot", rect_json(wave_plot_)},
                                           {"fader", rect_json(fader_)}}};
    }

private:
    tessix_studio_kit::RollContent content_;
    // Kept across passes and handed to the widget each time; a local would start the roll afresh
    // in every frame.
    tessix_studio_kit::PianoRollState state_;
    pcm_core::WaveformSummary levels_;
    double duration_ = 0.1;
    double tempo_ = 120.0;
    double playhead_ = 0.0;
    // Belongs to the command, which reads it after the run, so it must outlive the app.
    std::string* dump_text_ = nullptr;
    float fader_value_ = 0.7f;
    // The output of the latest pass: grid geometry, visible grid and time window, used by the
    // strips and by dump.
    tessix_studio_kit::RollOutput roll_;
    tessix_ui::Rect wave_;
    tessix_ui::Rect wave_plot_;
    tessix_ui::Rect fader_;
};

// Follows the same steps as shot_staff_command, but builds no notation, as the roll takes the
// project's notes directly. The playhead is a time in seconds here and not a bar, and it is 0 when
// not given.
int roll_shot_command(const std::vector<std::string_view>& args) {
    bool study = false;
    std::optional<std::string> bundle;
    std::optional<std::pair<int, int>> size;
    double playhead = 0.0;
    std::optional<std::string> out;
    std::optional<std::string> dump;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--study") {
            study = true;
        } else if (a == "--size" && has_value) {
            size = size_argument(args[++i]);
            if (!size) return usage(fmt::format("--size needs WxH (64..8192 each), not \"{}\"", args[i]));
        } else if (a == "--playhead" && has_value) {
            const auto value = finite_number(args[++i]);
            // The word after --playhead is taken as its value even if it starts with "-", so
            // "--playhead -1" gets this message and not the one for an unexpected argument.
            if (!value || *value < 0.0f) return usage(fmt::format("--playhead needs seconds, not \"{}\"", args[i]));
            playhead = *value;
        } else if (a == "--out" && has_value) {
            out = std::string(args[++i]);
        } else if (a == "--dump" && has_value) {
            dump = std::string(args[++i]);
        } else if (!a.starts_with("-") && !bundle) {
            bundle = std::string(a);
        } else {
            return usage(fmt::format("unexpected argument \"{}\"", a));
        }
    }
    if (study == bundle.has_value()) return usage("give either --study or one project bundle");
    if (!size || !out) return usage("--size and --out are required");
    // Const, since the app only reads it while it is being built.
    const std::optional<lorvane_engine::Project> project = open_project(study, bundle);
    if (!project) return 1;

    tessix_ui_sdl::RunOptions options;
    options.window.title = "view-probe";
    options.window.inner_size = {static_cast<float>(size->first), static_cast<float>(size->second)};
    options.capture = tessix_ui_sdl::CaptureOptions{*out, 30};
    options.storage_path = std::string();
    // Filled by the app on each pass and written once after the run, so the file matches the last
    // pass and isn't rewritten for every frame.
    std::string dump_text;
    const auto ran = tessix_ui_sdl::run_native(options, [&](const tessix_ui::Context& ctx, tessix_ui::KeyValueStorage*) {
        ctx.set_theme_preference(tessix_ui::ThemePreference::Dark);
        // The null pointer tells the app that no dump is wanted.
        return std::make_unique<RollShot>(*project, playhead, dump ? &dump_text : nullptr);
    });
    if (!ran) {
        fmt::print(stderr, "view-probe: {}\n", ran.error());
        return 1;
    }
    if (dump) {
        std::ofstream file(*dump, std::ios::trunc);
        file << dump_text << "\n";
        if (!file.flush()) {
            fmt::print(stderr, "view-probe: cannot write \"{}\"\n", *dump);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Leaves out the program name. The views point into argv, which lasts as long as the program,
    // so they can be passed down freely.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command");
    if (args[0] == "staff-layout") return staff_layout_command({args.begin() + 1, args.end()});
    // The size is tested before args[1] is read. A lone "shot", or one with another word after it,
    // matches neither line and is reported as the unknown command "shot". The two words are
    // dropped, so each command sees only its own arguments.
    if (args[0] == "shot" && args.size() > 1 && args[1] == "staff") return shot_staff_command({args.begin() + 2, args.end()});
    if (args[0] == "shot" && args.size() > 1 && args[1] == "roll") return roll_shot_command({args.begin() + 2, args.end()});
    return usage(fmt::format("unknown command \"{}\"", args[0]));
}
