// The window's own title bar (client-side decorations): the product mark
// and name, the document title, the menu bar and the window buttons, in a
// strip that moves the window when dragged and maximizes or restores it on
// a double-click. UI thread, inside a pass.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_kit/window/window.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

inline constexpr float title_bar_height = 44.0f;
// The widest the document title is drawn, in points.
inline constexpr float title_bar_document_width = 134.0f;

// Called in place of the window move when a drag starts on the bar.
using TitleBarDragHandler = std::function<void(const tessix_ui::Context&)>;

// What the title bar's row draws besides the window buttons.
struct TitleBarInputs {
    const PageModel& page;
    WorkspaceViewState& view;
    std::vector<UiAction>& actions;
    bool& about;
};

// "· " + the project's title + " •" while there are unsaved changes.
[[nodiscard]] std::string document_title_text(const PageModel& page);

// The strip across the top of the window; true when its close button was
// clicked in this pass.
bool draw_window_title_bar(const tessix_ui::Context& ctx, const tessix_kit::WindowControlStyle& style,
                           const TitleBarDragHandler& drag, const tessix_kit::WindowControlTitles& titles,
                           bool client_decorations, const TitleBarInputs& inputs);

// The strip's inner area: double-click maximizes or restores, a primary
// drag moves the window (or calls `drag`); `row` runs inside, laid out
// horizontally. Only hovers without client-side decorations.
void titlebar_drag_region(tessix_ui::Ui& ui, bool client_decorations, const TitleBarDragHandler& drag,
                          const std::function<void(tessix_ui::Ui&)>& row);

// Mark, name, document title, menu bar and, at the right end, the window
// buttons (or their width of empty space); true when close was clicked.
bool title_bar_row(tessix_ui::Ui& ui, const tessix_kit::WindowControlStyle& style,
                   const tessix_kit::WindowControlTitles& titles, bool client_decorations,
                   const TitleBarInputs& inputs);

// The frame layer: the bar with the product's inputs. Close queues `Load`
// with Quit (unsaved changes are asked about first); the mark opens About.
void window_controls_bar(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                         std::vector<UiAction>& actions);

}  // namespace lorvane
