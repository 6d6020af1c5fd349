/*
 * Reads glyph outlines from a font held in memory through FreeType and passes them on in unscaled
 * font units. The first request for a glyph records its outline as a list of commands; that
 * request and later ones are served by replaying the list, so FreeType decomposes a glyph once.
 * Glyphs without a usable outline are remembered too. The cache and FreeType's single glyph slot
 * are shared state behind const methods, which is why concurrent outlining is ruled out.
 */
#include "draw/music_font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace engrave_core {

// One command of a glyph outline in font units, as FreeType gave it.
// (Outside the anonymous namespace: the font's state holds them.)
struct OutlineCommand {
    enum Kind : std::uint8_t { Move, Line, Quad, Cubic, Close } kind;
    // How many values count depends on the kind: two for Move and Line, four for Quad, six for
    // Cubic, none for Close. The end point comes last, after the control points.
    float values[6];
};

namespace {

// Keeps the commands to send them again in the same order.
class RecordedOutline final : public OutlineReceiver {
public:
    explicit RecordedOutline(std::vector<OutlineCommand>& commands) : commands_(commands) {}
    void move_to(float x, float y) override { commands_.push_back({OutlineCommand::Move, {x, y}}); }
    void line_to(float x, float y) override { commands_.push_back({OutlineCommand::Line, {x, y}}); }
    void quad_to(float qx, float qy, float x, float y) override {
        commands_.push_back({OutlineCommand::Quad, {qx, qy, x, y}});
    }
    void curve_to(float x1, float y1, float x2, float y2, float x, float y) override {
        commands_.push_back({OutlineCommand::Cubic, {x1, y1, x2, y2, x, y}});
    }
    void close() override { commands_.push_back({OutlineCommand::Close, {}}); }

private:
    // Refers to the caller's vector, which must outlive the recorder.
    std::vector<OutlineCommand>& commands_;
};

void replay(const std::vector<OutlineCommand>& commands, OutlineReceiver& receiver) {
    for (const OutlineCommand& c : commands) {
        const float* v = c.values;
        switch (c.kind) {
            case OutlineCommand::Move: receiver.move_to(v[0], v[1]); break;
            case OutlineCommand::Line: receiver.line_to(v[0], v[1]); break;
            case OutlineCommand::Quad: receiver.quad_to(v[0], v[1], v[2], v[3]); break;
            case OutlineCommand::Cubic: receiver.curve_to(v[0], v[1], v[2], v[3], v[4], v[5]); break;
            case OutlineCommand::Close: receiver.close(); break;
        }
    }
}

}  // namespace

struct MusicFont::Impl {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // By glyph: its outline, or none when the glyph has no contours.
    std::unordered_map<std::uint32_t, std::optional<std::vector<OutlineCommand>>> outlines;
    // The face goes first: closing the library also destroys its faces, so the reverse order would
    // release the face twice. The null checks cover a parse that stopped halfway.
    ~Impl() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

MusicFont::MusicFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MusicFont::MusicFont(MusicFont&&) noexcept = default;
MusicFont& MusicFont::operator=(MusicFont&&) noexcept = default;
MusicFont::~MusicFont() = default;

std::expected<MusicFont, std::string> MusicFont::parse(std::span<const std::uint8_t> bytes, unsigned face_index) {
    auto impl = std::make_unique<Impl>();
    if (const FT_Error error = FT_Init_FreeType(&impl->library); error != 0) {
        impl->library = nullptr;
        return std::unexpected(fmt::format("The music font could not be read (FreeType error {}).", error));
    }
    // FreeType reads from this memory for as long as the face lives and makes no copy, so the
    // bytes must stay in place.
    if (const FT_Error error = FT_New_Memory_Face(impl->library, bytes.data(), static_cast<FT_Long>(bytes.size()),
                                                  static_cast<FT_Long>(face_index), &impl->face);
        error != 0) {
        // Cleared so that the destructor, which runs on this return, closes the library alone.
        impl->face = nullptr;
        return std::unexpected(fmt::format("The music font could not be read (FreeType error {}).", error));
    }
    // The em size is the divisor when pdf_music_glyph computes its scale, so a face without one is
    // refused here.
    if (impl->face->units_per_EM == 0) {
        return std::unexpected(std::string("The music font could not be read (no units per em)."));
    }
    return MusicFont(std::move(impl));
}

std::uint16_t MusicFont::units_per_em() const { return impl_->face->units_per_EM; }

std::optional<std::uint32_t> MusicFont::glyph_of(char32_t code_point) const {
    const FT_UInt glyph = FT_Get_Char_Index(impl_->face, code_point);
    // FreeType returns index 0 for a code point the font does not map.
    if (glyph == 0) return std::nullopt;
    return glyph;
}

std::int32_t MusicFont::advance(std::uint32_t glyph) const {
    FT_Fixed advance = 0;
    // FT_LOAD_NO_SCALE makes the result whole font units; a scaled advance would come as 16.16
    // fixed point and make the cast below wrong.
    if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) return 0;
    return static_cast<std::int32_t>(advance);
}

namespace {

// State passed through FreeType's untyped user pointer. FreeType reports no end of contour, so
// open records that one has begun and still needs its close.
struct Decompose {
    OutlineReceiver& receiver;
    bool open = false;
};

float fx(const FT_Vector* v) { return static_cast<float>(v->x); }
float fy(const FT_Vector* v) { return static_cast<float>(v->y); }

int move_to(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    // A new contour implies the end of the previous one. Two contours therefore arrive as move,
    // segments, close, move, segments, with the final close sent by read_outline.
    if (d->open) d->receiver.close();
    d->receiver.move_to(fx(to), fy(to));
    d->open = true;
    // Zero tells FreeType to go on; another value would abort the decomposition.
    return 0;
}
int line_to(const FT_Vector* to, void* user) {
    static_cast<Decompose*>(user)->receiver.line_to(fx(to), fy(to));
    return 0;
}
int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    static_cast<Decompose*>(user)->receiver.quad_to(fx(control), fy(control), fx(to), fy(to));
    return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    static_cast<Decompose*>(user)->receiver.curve_to(fx(c1), fy(c1), fx(c2), fy(c2), fx(to), fy(to));
    return 0;
}

}  // namespace

bool MusicFont::outline(std::uint32_t glyph, OutlineReceiver& receiver) const {
    auto cached = impl_->outlines.find(glyph);
    if (cached == impl_->outlines.end()) {
        std::vector<OutlineCommand> commands;
        RecordedOutline recorder(commands);
        std::optional<std::vector<OutlineCommand>> recorded;
        // Commands are kept only after a complete read. If decomposition fails midway the partial
        // list is dropped and an empty entry is cached, so the receiver gets either a whole
        // outline or nothing.
        if (read_outline(glyph, recorder)) recorded = std::move(commands);
        cached = impl_->outlines.emplace(glyph, std::move(recorded)).first;
    }
    if (!cached->second) return false;
    replay(*cached->second, receiver);
    return true;
}

bool MusicFont::read_outline(std::uint32_t glyph, OutlineReceiver& receiver) const {
    // Loading overwrites the face's one glyph slot, so the outline has to be consumed before
    // another glyph is loaded. A blank glyph such as a space has no contours and ends here.
    if (FT_Load_Glyph(impl_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0 ||
        impl_->face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || impl_->face->glyph->outline.n_contours <= 0) {
        return false;
    }
    // The two zeros are shift and delta, which leave the coordinates unchanged.
    const FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
    Decompose d{receiver};
    if (FT_Outline_Decompose(&impl_->face->glyph->outline, &funcs, &d) != 0) {
        return false;
    }
    if (d.open) receiver.close();
    return true;
}

}  // namespace engrave_core
