/*
 * Draws the strip at the top of the window and reports its clicks. The frame-level function
 * supplies the product's inputs, the strip function paints the background and lays out an inner
 * area, the drag region claims that area for moving the window, and the row puts its widgets on
 * top. A click on close travels back as the return value, a click on the mark through the shared
 * about flag, and the menus queue their actions directly.
 */
#include "views/title_bar.hpp"

#include <algorithm>

#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "views/app_menus.hpp"
#include "views/product_theme.hpp"

namespace lorvane {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::Id;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

constexpr float kMarginLeft = 14.0f;
constexpr float kMarginRight = 12.0f;
constexpr float kMarginY = 9.0f;
constexpr float kMarkSize = 20.0f;

// Rounds the upper corners only; the lower edge stays square where the strip meets the rest of the
// window.
CornerRadius top_corners(float radius) {
    const CornerRadius r = tessix_kit::corner_radius_for(radius);
    return CornerRadius{r.nw, r.ne, 0, 0};
}

// The document title, cut to its width, with the whole title on hover
// when it had to be cut.
void document_title(Ui& ui, const PageModel& page) {
    const std::string text = document_title_text(page);
    const tessix_ui::FontId font = tessix_ui::FontId::proportional(12.0f);
    // Laid out before any space is claimed, because the cut text's own size decides how wide the
    // widget is.
    const tessix_kit::ElidedText shown = tessix_kit::layout_text_elided(ui.painter(), text, font, title_bar_document_width);
    const Vec2 size = shown.galley ? Vec2{shown.galley->width, shown.galley->height} : Vec2{};
    // At least 16 points high even if the text is lower or there is no galley; the text is centred
    // in that height when painted.
    const tessix_ui::Response r =
        ui.allocate_exact_size({size.x, std::max(size.y, 16.0f)}, tessix_ui::Sense::hover(), ui.make_id("document-title"));
    if (ui.is_rect_visible(r.rect) && shown.galley) {
        const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
        tessix_kit::paint_galley(ui.painter(), shown.galley, theme.text_muted, r.rect.min.x,
                                 r.rect.center().y - size.y / 2.0f);
    }
    if (shown.elided) {
        // The tip takes the project's title itself, without the dot that leads the drawn text, and
        // adds the unsaved mark again.
        std::string tip = page.session != nullptr ? page.session->project().title : text;
        if (page.dirty) tip += " \u2022";
        r.on_hover_text(std::move(tip));
    }
}

}  // namespace

std::string document_title_text(const PageModel& page) {
    std::string text = "\u00B7 ";
    // Without a session only the leading dot remains, plus the mark if the page is dirty.
    if (page.session != nullptr) text += page.session->project().title;
    if (page.dirty) text += " \u2022";
    return text;
}

void titlebar_drag_region(Ui& ui, bool client_decorations, const TitleBarDragHandler& drag,
                          const std::function<void(Ui&)>& row) {
    const Rect area = ui.max_rect();
    const Id id = Id::from_str("quillfen-titlebar-drag");
    // Registered before the row, so that every widget of the row lies above
    // it and takes its own clicks.
    const tessix_ui::Response r =
        ui.interact(area, id, client_decorations ? tessix_ui::Sense::click_and_drag() : tessix_ui::Sense::hover());
    if (client_decorations) {
        const tessix_ui::Context& ctx = ui.ctx();
        // Tested before the drag, so a pass that reports both changes the window's size state and
        // starts no move.
        if (r.double_clicked) {
            ctx.send_command(tessix_ui::command::SetMaximized{!ctx.viewport().maximized});
        } else if (r.drag_started) {
            if (drag) {
                drag(ctx);
            } else {
                tessix_kit::start_window_drag(ctx);
            }
        }
    }
    ui.with_layout(tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center), row);
}

bool title_bar_row(Ui& ui, const tessix_kit::WindowControlStyle& style, const tessix_kit::WindowControlTitles& titles,
                   bool client_decorations, const TitleBarInputs& inputs) {
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const tessix_ui::Response mark =
        ui.allocate_exact_size({kMarkSize, kMarkSize}, tessix_ui::Sense::click_only(), ui.make_id("product-mark"));
    if (ui.is_rect_visible(mark.rect)) paint_page_glyph(ui.painter(), mark.rect, theme);
    if (mark.clicked) inputs.about = true;
    (void)ui.label("Lorvane");
    document_title(ui, inputs.page);
    title_bar_contents(ui, [&](Ui& bar) { app_menu_bar(bar, inputs.page, inputs.view, inputs.actions); });
    // The gap that pushes the window buttons to the right end: with 300 points left beyond the
    // buttons' width, 300 are skipped. When the row is already too full, no gap is added.
    const float rest = ui.available_size().x - tessix_kit::kWindowControlsWidth;
    if (rest > 0.0f) ui.add_space(rest);
    if (!client_decorations) {
        // The buttons' width is reserved even when they are not drawn here, so the row takes up
        // the same room in both cases.
        ui.add_space(tessix_kit::kWindowControlsWidth);
        return false;
    }
    const tessix_ui::ViewportInfo window = ui.ctx().viewport();
    return tessix_kit::window_control_buttons(ui, style, window.maximized, window.focused, titles);
}

bool draw_window_title_bar(const tessix_ui::Context& ctx, const tessix_kit::WindowControlStyle& style,
                           const TitleBarDragHandler& drag, const tessix_kit::WindowControlTitles& titles,
                           bool client_decorations, const TitleBarInputs& inputs) {
    const Rect screen = ctx.screen_rect();
    const Rect strip{screen.min, Vec2{screen.max.x, screen.min.y + title_bar_height}};
    const Id id = Id::from_str("quillfen-window-titlebar");
    Ui root = ctx.background_ui();
    Ui panel = root.child_ui(strip, tessix_ui::Layout::vertical(), id);
    const CornerRadius corners = top_corners(client_decorations ? tessix_kit::window_corner_radius(ctx) : 0.0f);
    panel.painter().rect_filled(strip, corners, style.background);
    // With a strip from 0 to 1000 and 44 high, the row gets x from 14 to 988 and y from 9 to 35.
    // The max keeps the right edge from falling left of the left edge in a very narrow window.
    const Rect inner{strip.min + Vec2{kMarginLeft, kMarginY},
                     Vec2{std::max(strip.max.x - kMarginRight, strip.min.x + kMarginLeft), strip.max.y - kMarginY}};
    Ui body = panel.child_ui(inner, tessix_ui::Layout::horizontal(), id.with("inner"));
    bool close = false;
    // The row runs inside this call, so the captured flag has its final value before it is
    // returned below.
    titlebar_drag_region(body, client_decorations, drag,
                         [&](Ui& row) { close = title_bar_row(row, style, titles, client_decorations, inputs); });
    // The red channel alone stands for the background's brightness: below 128 the white edge is
    // faint, otherwise much stronger.
    const std::uint8_t highlight = style.background.r < 128 ? 14 : 110;
    // The edge and the bottom line are painted after the row and therefore lie over anything that
    // reaches them.
    panel.painter().rect_stroke(strip, corners,
                                tessix_ui::Stroke{1.0f, Color32::from_rgba_unmultiplied(255, 255, 255, highlight)},
                                tessix_ui::StrokeKind::Inside);
    // Half a point above the strip's end, so a line one point thick covers 43 to 44 of a 44-point
    // strip and does not spill below it.
    panel.painter().line_segment({strip.min.x, strip.max.y - 0.5f}, {strip.max.x, strip.max.y - 0.5f},
                                 tessix_ui::Stroke{1.0f, style.border});
    return close;
}

void window_controls_bar(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                         std::vector<UiAction>& actions) {
    // Must start false: the row only ever sets it, and only a true value is copied to the view, so
    // an About dialog already open is not closed here.
    bool about = false;
    // The empty handler makes a drag fall through to the kit's own window move.
    const bool close = draw_window_title_bar(ctx, tessix_kit::window_control_style(ctx), {},
                                             tessix_kit::window_control_titles(view.language), true,
                                             TitleBarInputs{page, view, actions, about});
    if (close) actions.push_back(UiAction{UiAction::Load{PendingAction{PendingAction::Quit{}}}});
    if (about) view.show_about = true;
}

}  // namespace lorvane
