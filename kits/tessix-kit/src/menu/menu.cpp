/*
 * Builds a menu bar, its drop-down menus and nested submenus for pointer and keyboard. menu_bar
 * settles hover switching and arrow keys first, then runs the headings; an open heading shows a
 * popup, in which menu_body runs the caller's rows. Context travels down as tags on the Ui, while
 * state that must outlast a pass lies in memory under ids derived from the popup or the bar. Rows
 * record their width and id there as they run, and the end of menu_body uses these records to set
 * the width and move the focus, so keys are handled after the rows.
 */
#include "tessix_kit/menu/menu.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/icons/icon_kinds.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/menu_state.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::Id;
using tessix_ui::Key;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Sense;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

constexpr float kRowHeight = 28.0f;
// Also the amount by which submenu_row lifts a submenu, which cancels the frame's top margin and
// brings its first row level with the row that opened it.
constexpr float kPopupMargin = 6.0f;
// The submenu row's chevron, a square of this side.
constexpr float kChevronSize = 14.0f;

// What a menu body hands its rows.
struct MenuScope {
  MenuContext menu;
  Id navigation;
  std::uint64_t pass = 0;
  float width = kMenuMinWidth;  // the width in use
};

// What the bar hands its headings during a pass.
struct BarScope {
  Id bar;
  Id navigation;
  bool pointer_moved = false;
  bool enabled = true;
};

// The bar's own extras: heading rectangles of the last pass (hover
// switching happens before the headings run) and a hover switch in flight.
struct BarExtras {
  std::vector<std::pair<Id, Rect>> rects;
  // Pointer position in the previous pass; menu_bar compares it with the current one to tell
  // movement from a pointer at rest.
  std::optional<Vec2> pointer;
  Id switched_from;  // the heading whose menu was open before a hover switch
  Id switched_to;
  Id focused_row;    // the row focused before the switch
  std::uint64_t last_pass = 0;
  friend bool operator==(const BarExtras&, const BarExtras&) = default;
};

Id bar_extras_id(Id navigation) { return navigation.with("extras"); }
Id root_heading_id(Id navigation) { return navigation.with(keys::kRootHeading); }
// Kept under the root popup's id: the area covered by its submenus, written by submenu_row and
// taken out again by menu_heading.
Id submenu_rect_id(Id popup) { return popup.with("submenu-rect"); }

// Gives a default state when none is stored, so callers can change one field and insert the result
// without checking first.
MenuNavigationState nav_state(const Context& ctx, Id navigation) {
  return memory_get<MenuNavigationState>(ctx, navigation).value_or(MenuNavigationState{});
}

tessix_ui::FontId proportional(float size) { return tessix_ui::FontId::proportional(size); }

float text_width(const Context& ctx, std::string_view text, float size) {
  const auto fonts = ctx.fonts();
  return fonts ? fonts->text_width(text, proportional(size)) : 0.0f;
}

// Halves all four channels, alpha included, and rounds up. The sum is computed as int, so 255
// gives 128 and does not wrap.
Color32 halved(Color32 c) {
  auto h = [](std::uint8_t v) { return static_cast<std::uint8_t>((v + 1) / 2); };
  return {h(c.r), h(c.g), h(c.b), h(c.a)};
}

// Scales alpha along with the colour, which fades a fill in: at t = 0.5 a channel of 200 becomes
// 100.
Color32 shaded(Color32 c, float t) {
  auto s = [t](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v * t, 0.0f, 255.0f))); };
  return {s(c.r), s(c.g), s(c.b), s(c.a)};
}

bool pointer_moved_this_frame(const Context& ctx) {
  return ctx.read([](const ContextState& s) {
    const Vec2 d = s.input.pointer.delta;
    return d.x != 0.0f || d.y != 0.0f;
  });
}

void cancel_focus_move(const Context& ctx) {
  ctx.write([](ContextState& s) { s.cancel_focus_move(); });
}

std::optional<Id> open_child(const Context& ctx, Id menu) {
  return menu_state_open_child(ctx, menu, ctx.pass_nr());
}

// The row itself: steps 2 to 9 in the UI as it is (disabled or not).
// A submenu row (`opens_submenu`) shows the chevron icon where other rows
// show their shortcut (an arrow character the UI font may lack), and stays
// highlighted while its submenu is open.
Response paint_row(Ui& ui, const MenuEntry& entry, bool opens_submenu) {
  const Context& ctx = ui.ctx();
  const KitTheme theme = theme_for_ui(ui);
  const std::string shortcut_text = !opens_submenu && entry.shortcut ? key_glyph_text(ctx, *entry.shortcut) : std::string();
  const float trailing_width = opens_submenu ? kChevronSize
                               : shortcut_text.empty() ? 0.0f
                                                       : text_width(ctx, shortcut_text, 12.0f);
  // The label starts 30 points from the left and the trailing part ends 9 points from the right,
  // so the 64 leaves at least 25 between them. A label of 120 with a shortcut of 40 asks for 224;
  // shorter rows ask for 200.
  const float desired = std::max(text_width(ctx, entry.label, 13.0f) + trailing_width + 64.0f, 200.0f);
  // Reports the width this row needs, not the one it gets below. Reporting the latter would feed
  // the menu's own width back into the measurement, and the menu could not shrink after a long row
  // is gone.
  menu_measure_row(ui, desired);
  const MenuScope* scope = ui.find_tag<MenuScope>();
  // As wide as the widest row, and as the popup when something else widened it.
  const float width = std::max({desired, scope != nullptr ? scope->width : 0.0f, ui.available_size().x});
  const Response r = ui.allocate_exact_size({width, kRowHeight}, Sense::click_only());
  // Registered before the visibility test below, so that the arrow keys can also reach rows that
  // are scrolled or clipped out of view.
  menu_register_row(ui, r);
  // Arrows and Escape reach the menu, not the toolkit's focus movement.
  if (r.has_focus) focus_lock_text(ctx, r.id);
  const bool enabled = ui.is_enabled();
  describe_response(r, [label = entry.label, checked = entry.checked, enabled] {
    return menu_row_widget_info(label, checked, enabled);
  });
  if (!ui.is_rect_visible(r.rect)) return r;
  const tessix_ui::Painter& p = ui.painter();
  // The popup id must be built as in MenuContext::submenu, or the row would not recognise its own
  // submenu.
  const bool open = opens_submenu && scope != nullptr && open_child(ctx, scope->menu.popup) == r.id.with("popup");
  const float target = (r.hovered || r.has_focus || open) ? 1.0f : 0.0f;
  const float progress =
      kit_transition(kEaseOutCubic, ctx, r.id.with("hover"), theme.reduce_motion, false, 0.1f, target);
  const Rect inset{{r.rect.min.x + 4.0f, r.rect.min.y + 1.0f}, {r.rect.max.x - 4.0f, r.rect.max.y - 1.0f}};
  if (progress > 0.0f) {
    if (entry.attention) {
      const auto alpha = static_cast<std::uint8_t>(std::lround(std::clamp(34.0f * progress, 0.0f, 255.0f)));
      p.rect_filled(inset, tessix_ui::CornerRadius::same(6), Color32::from_rgba_unmultiplied(0xF5, 0x9E, 0x0B, alpha));
    } else {
      p.rect_filled(inset, tessix_ui::CornerRadius::same(6), shaded(theme.accent_tint, progress));
    }
  }
  if (r.has_focus) {
    p.rect_stroke(r.rect.shrink(0.5f), tessix_ui::CornerRadius::same(4), {1.0f, theme.accent});
  }
  Color32 color = theme.text;
  Color32 muted = theme.text_muted;
  // A disabled row looks the same whether or not it is marked danger or attention, because this
  // test comes first.
  if (!enabled) {
    color = halved(theme.text_muted);
    muted = color;
  } else if (entry.danger) {
    color = theme.danger;
  } else if (entry.attention) {
    color = theme.dark ? Color32::from_hex(0xFB923C) : Color32::from_hex(0xC2410C);
  }
  // The check mark takes the place of the entry's own icon. A row with no icon still starts its
  // label at 30, so labels stay aligned.
  const IconKind icon = entry.checked ? kIconCheck : entry.icon;
  const float cy = r.rect.center().y;
  if (icon < kIconCount) {
    paint_icon(icon, p, Rect::from_center_size({r.rect.min.x + 15.0f, cy}, {16.0f, 16.0f}), color);
  }
  paint_text_at(p, {r.rect.min.x + 30.0f, cy}, Anchor2::left_center(), entry.label, proportional(13.0f), color);
  if (opens_submenu) {
    const Rect chevron = Rect::from_center_size({r.rect.max.x - 9.0f - kChevronSize / 2.0f, cy}, {kChevronSize, kChevronSize});
    paint_icon(icon::chevron_right, p, chevron, muted);
  } else if (!shortcut_text.empty()) {
    paint_text_at(p, {r.rect.max.x - 9.0f, cy}, Anchor2::right_center(), shortcut_text, proportional(12.0f), muted);
  }
  return r;
}

Response menu_row(Ui& ui, const MenuEntry& entry, bool opens_submenu) {
  if (entry.enabled) return paint_row(ui, entry, opens_submenu);
  // paint_row asks the Ui, not the entry, whether it is enabled, so a disabled row must be run
  // inside a disabled Ui.
  return ui.add_enabled_ui(false, [&](Ui& inner) { return paint_row(inner, entry, opens_submenu); });
}

// A submenu opens shown in this pass, so that the toolkit's record keeps it.
void open_submenu(const Context& ctx, Id parent, Id popup) {
  menu_state_open(ctx, parent, popup);
  tessix_ui::menu_state_shown(ctx, popup);
}

// Opens a menu for the keyboard. Callers arm the navigation first, since the body may run later in
// the same pass and then looks for the pending highlight.
void open_menu_by_key(Ui& ui, const Response& opener, const MenuContext& menu) {
  const Context& ctx = ui.ctx();
  // The focus goes to the opener because menu_body ignores a pending highlight while a widget
  // outside the menu holds the focus; the opener is the one exception.
  take_focus(ctx, opener.id);
  ctx.request_repaint();
  if (menu.parent != Id{}) {
    open_submenu(ctx, menu.parent, menu.popup);
  } else {
    ctx.open_popup(menu.popup);
  }
}

// The popup frame of every menu: margin 6, raised fill, border, 10-point
// corners; the body inside at least the menu's width.
// Dark: (0, 14), blur 34, black at 145; light: (0, 10), blur 28, black at 38.
Shadow menu_popup_shadow(bool dark) {
  return dark ? Shadow{Color32{0, 0, 0, 145}, 0, 14, 34, 0} : Shadow{Color32{0, 0, 0, 38}, 0, 10, 28, 0};
}

void popup_frame(Ui& ui, const MenuContext& menu, const std::function<void(Ui&)>& rows) {
  const KitTheme theme = theme_for_ui(ui);
  tessix_ui::Style style = ui.style();
  apply_popup_style(style, theme);
  ui.set_style(style);
  tessix_ui::Frame frame;
  frame.inner_margin = {kPopupMargin, kPopupMargin};
  frame.fill = theme.raised;
  frame.stroke = {1.0f, theme.border};
  frame.corner_radius = tessix_ui::CornerRadius::same(10);
  // Reserves a place in the paint order before the frame is drawn. The shadow needs the finished
  // rectangle, yet has to lie beneath the menu, so it is filled in afterwards.
  const tessix_ui::ShapeIdx shadow = ui.painter().add_placeholder();
  const Rect framed = frame.show(ui, [&](Ui& inner) { menu_body(inner, menu, rows); }).rect;
  const Shadow s = menu_popup_shadow(theme.dark);
  ui.painter().set(shadow, tessix_ui::RectShape{framed.translate({0.0f, static_cast<float>(s.offset_y)}),
                                                tessix_ui::CornerRadius::same(10), s.color, {},
                                                tessix_ui::StrokeKind::Inside, static_cast<float>(s.blur)});
}

}  // namespace

// The popup id is the opener's id with "popup" added. The bar code and the rows rebuild it from
// the heading or row alone, so the string must be the same in all these places. An empty parent
// marks a top-level menu.
MenuContext MenuContext::top_level(Id heading, Id bar) { return {heading, heading.with("popup"), Id{}, bar}; }
MenuContext MenuContext::submenu(Id row, const MenuContext& parent) {
  // The parent is the popup of the menu that holds the row, not the row itself. The bar is passed
  // down so that arrow keys in a submenu can still reach it.
  return {row, row.with("popup"), parent.popup, parent.bar};
}

Response MenuEntry::show(Ui& ui) const { return menu_row(ui, *this, false); }

// Picks the row or heading that gets the focus next, leaving out disabled ones; returns nothing if
// none is enabled. First and Last ignore the current id. Otherwise it moves one step and wraps: in
// A, B, C, forwards from C gives (2 + 1) % 3 = 0, so A, and backwards from A gives (0 + 3 - 1) % 3
// = 2, so C. Without a known current id it enters at the end that suits the direction.
std::optional<Id> menu_nav_target(std::span<const MenuItemEntry> rows, std::optional<Id> current,
                                  PendingHighlight mode, bool backwards) {
  std::vector<Id> ids;
  for (const MenuItemEntry& r : rows) {
    if (r.enabled) ids.push_back(r.id);
  }
  if (ids.empty()) return std::nullopt;
  if (mode == PendingHighlight::First) return ids.front();
  if (mode == PendingHighlight::Last) return ids.back();
  const auto it = current ? std::find(ids.begin(), ids.end(), *current) : ids.end();
  if (it == ids.end()) return backwards ? ids.back() : ids.front();
  const std::size_t n = ids.size();
  const auto i = static_cast<std::size_t>(it - ids.begin());
  return ids[backwards ? (i + n - 1) % n : (i + 1) % n];
}

// The toolkit's style holds spacing only: the corner radii (bar 5, popup rows
// 6), the highlight fills (bar: hover for hovered and open headings; popups:
// accent_tint) and the popup's frame and shadow are painted where the rows,
// headings and `popup_frame` draw themselves.
void apply_menu_row_style(tessix_ui::Style& style, const KitTheme& theme) {
  (void)theme;
  style.spacing.interact_height = 26.0f;
  style.spacing.item_spacing = {7.0f, 3.0f};
  style.spacing.button_padding.x = 1.0f;
}

void apply_popup_style(tessix_ui::Style& style, const KitTheme& theme) {
  (void)theme;
  style.spacing.interact_height = kRowHeight;
  style.spacing.item_spacing = {8.0f, 4.0f};
  style.spacing.button_padding.y = 2.0f;
  style.spacing.window_margin = {kPopupMargin, kPopupMargin};
}

float menu_popup_width(const Context& ctx, Id popup) {
  const std::optional<MenuNavigationState> s = menu_navigation_get(ctx, menu_navigation_id(popup));
  return s ? menu_popup_width(*s) : kMenuMinWidth;
}

void menu_focus_request(const Context& ctx, Id id) { take_focus(ctx, id); }

// Leaves a note for the next run of menu_body, which reads the highlight, clears it and moves the
// focus. Keyboard mode also keeps a submenu open while the pointer rests elsewhere.
void menu_arm_navigation(const Context& ctx, Id popup, PendingHighlight pending) {
  const Id nav = menu_navigation_id(popup);
  MenuNavigationState s = nav_state(ctx, nav);
  s.keyboard_open = true;
  s.highlight = static_cast<std::uint8_t>(pending);
  memory_insert(ctx, nav, std::move(s));
}

// Closes one level only: a submenu is removed from its parent's record, a top-level menu closes
// the popup. The focus returns to the opener, so the keyboard user goes on from there.
void menu_close(Ui& ui, const MenuContext& menu) {
  const Context& ctx = ui.ctx();
  if (menu.parent != Id{}) {
    menu_state_close(ctx, menu.parent);
  } else if (ctx.is_popup_open(menu.popup)) {
    ctx.close_popup();
  }
  const Id nav = menu_navigation_id(menu.popup);
  MenuNavigationState s = nav_state(ctx, nav);
  s.keyboard_open = false;
  // Despite its name, this flag marks a menu that was closed here. submenu_row reads it so that a
  // pointer resting on the row does not reopen the submenu at once; menu_body clears it when the
  // menu is shown again.
  s.opened = true;
  memory_insert(ctx, nav, std::move(s));
  take_focus(ctx, menu.opener);
  ctx.request_repaint();
}

// Moves from an open menu to the neighbouring heading, wrapping at the ends. It closes the current
// popup and leaves the target in the bar's state; the heading opens its own menu when it next
// runs. Without a bar it does nothing.
void menu_bar_navigation(Ui& ui, const MenuContext& menu, bool backwards) {
  if (menu.bar == Id{}) return;
  const Context& ctx = ui.ctx();
  const Id nav = menu_navigation_id(menu.popup);
  // In a submenu the opener is a row, which is not among the headings, so the heading at the root
  // is looked up.
  const Id current = menu.parent != Id{} ? memory_get<Id>(ctx, root_heading_id(nav)).value_or(menu.opener) : menu.opener;
  const Id bar_nav = menu_bar_navigation_id(menu.bar);
  // The bar's live list is cleared and refilled while its headings run, and menus run inside their
  // heading. At this point it may hold only the headings so far, so the complete list saved at the
  // end of a pass comes first.
  std::vector<MenuItemEntry> headings = menu_bar_complete_get(ctx, bar_nav).value_or(std::vector<MenuItemEntry>{});
  if (headings.empty()) {
    if (const auto b = menu_bar_navigation_get(ctx, bar_nav)) headings = b->headings;
  }
  const std::optional<Id> target = menu_nav_target(headings, current, PendingHighlight::None, backwards);
  if (!target) return;
  const Id current_popup = current.with("popup");
  if (ctx.is_popup_open(current_popup)) ctx.close_popup();
  menu_bar_navigation_set_target(ctx, bar_nav, *target);
  take_focus(ctx, *target);
  ctx.request_repaint();
}

void menu_measure_row(Ui& ui, float width) {
  const MenuScope* scope = ui.find_tag<MenuScope>();
  // A width that is not finite would spoil the width of the whole menu. Outside a menu there is
  // nothing to record.
  if (scope == nullptr || !std::isfinite(width)) return;
  menu_navigation_measure(ui.ctx(), scope->navigation, scope->pass, width);
}

void menu_register_row(Ui& ui, const Response& row) {
  const MenuScope* scope = ui.find_tag<MenuScope>();
  if (scope == nullptr) return;
  menu_navigation_register_item(ui.ctx(), scope->navigation, scope->pass, row);
}

void swallow_activation_keys(Ui& ui, const Response& response) {
  // Removes the key press that caused the click, so that it cannot act again on a widget that runs
  // later in the pass.
  if (response.has_focus && response.clicked) consume_activation_keys(ui.ctx());
}

// Runs in three stages: it resets the stored state, runs the rows, which fill that state again,
// and then adjusts the width and handles keys. A submenu's body runs within the rows of its
// parent, so the innermost menu sees the keys first, and a key it consumes does not reach the
// menus around it.
void menu_body(Ui& ui, const MenuContext& menu, const std::function<void(Ui&)>& rows) {
  const Context& ctx = ui.ctx();
  const Id nav = menu_navigation_id(menu.popup);
  const std::uint64_t pass = ctx.pass_nr();
  tessix_ui::menu_state_shown(ctx, menu.popup);
  // A: start of the body.
  const std::optional<MenuNavigationState> stored = menu_navigation_get(ctx, nav);
  // Larger stored values are cut to 2 before the cast, and 2 is also used when nothing is stored.
  const auto pending = static_cast<PendingHighlight>(stored ? std::min<std::uint8_t>(stored->highlight, 2) : 2);
  const float width_in_use = stored ? std::max(stored->layout_width, kMenuMinWidth) : kMenuMinWidth;
  MenuNavigationState s = stored.value_or(MenuNavigationState{});
  s.items.clear();
  s.opened = false;
  // The request is cleared in memory but kept in pending. A pass that cannot carry it out writes
  // it back with keep_pending.
  s.highlight = kHighlightStep;
  s.pass = pass;
  s.anchor = menu.bar.value;
  s.measured_width = 0.0f;
  s.layout_width = width_in_use;
  if (pointer_moved_this_frame(ctx)) s.keyboard_open = false;
  // Must be stored before the rows run, because they register and measure themselves in memory,
  // not in this local copy.
  memory_insert(ctx, nav, s);
  Id root = menu.opener;
  if (menu.parent != Id{}) {
    // Each submenu copies the root heading from its parent, whose body has already stored it. One
    // read is then enough at any depth.
    root = memory_get<Id>(ctx, root_heading_id(menu_navigation_id(menu.parent))).value_or(menu.opener);
  }
  memory_insert(ctx, root_heading_id(nav), root);

  // B: the rows.
  ui.vertical([&](Ui& body) {
    body.set_tag(MenuScope{menu, nav, pass, width_in_use});
    rows(body);
  });

  // C: end of the body.
  MenuNavigationState now = nav_state(ctx, nav);
  const float new_width = std::max(now.measured_width, kMenuMinWidth);
  // Differences up to half a point are ignored, so tiny changes do not cause repaint after
  // repaint. With 200 in use and a row of 231, the next layout takes 231: at once through a
  // discarded pass if this one only measures, otherwise in the next frame.
  if (std::fabs(new_width - width_in_use) > 0.5f) {
    now.layout_width = new_width;
    memory_insert(ctx, nav, now);
    if (ui.is_sizing_pass()) {
      ctx.request_discard("align menu row widths");
    } else {
      ctx.request_repaint();
    }
  }
  auto keep_pending = [&] {
    if (pending == PendingHighlight::None) return;
    MenuNavigationState again = nav_state(ctx, nav);
    again.highlight = static_cast<std::uint8_t>(pending);
    memory_insert(ctx, nav, std::move(again));
  };
  // A measuring or hidden pass must not consume keys or move the focus, or the pass that is shown
  // would miss them.
  if (ui.is_sizing_pass() || !ui.is_visible()) {
    keep_pending();
    return;
  }
  if (consume_escape(ctx)) {
    menu_close(ui, menu);
    return;
  }
  const std::optional<Id> focused = focused_widget(ctx);
  // The focus is on something else, such as a row of an open submenu, so the keys are not for this
  // menu. A pending highlight is dropped here, as it is not written back.
  if (focused && *focused != menu.opener &&
      std::none_of(now.items.begin(), now.items.end(), [&](const MenuItemEntry& e) { return e.id == *focused; })) {
    return;
  }
  PendingHighlight mode = pending;
  bool backwards = false;
  // Keys are read only when no highlight is pending, so a menu just opened by key first places its
  // focus.
  if (mode == PendingHighlight::None) {
    if (consume_plain_key(ctx, Key::Home)) {
      mode = PendingHighlight::First;
    } else if (consume_plain_key(ctx, Key::End)) {
      mode = PendingHighlight::Last;
    } else if (consume_plain_key(ctx, Key::ArrowUp)) {
      backwards = true;
    } else if (consume_plain_key(ctx, Key::ArrowDown)) {
      backwards = false;
    } else if (consume_plain_key(ctx, Key::ArrowLeft)) {
      cancel_focus_move(ctx);
      // Left steps out of a submenu to the row that opened it; in a top-level menu it goes to the
      // previous heading.
      if (menu.parent != Id{}) {
        menu_close(ui, menu);
      } else {
        menu_bar_navigation(ui, menu, true);
      }
      return;
    } else if (consume_plain_key(ctx, Key::ArrowRight)) {
      cancel_focus_move(ctx);
      menu_bar_navigation(ui, menu, false);
      return;
    } else {
      return;
    }
  }
  cancel_focus_move(ctx);
  const std::optional<Id> target = menu_nav_target(now.items, focused, mode, backwards);
  if (target) {
    menu_focus_request(ctx, *target);
  } else {
    // No row is enabled yet, so the request waits for a later pass.
    keep_pending();
  }
}

// Works with the headings recorded in the last pass until it clears that list, since this pass's
// headings have not run yet. Input is settled first, so that a heading already sees which menu is
// open. Afterwards the new list is checked, because a heading may have been disabled in the
// meantime.
void menu_bar(Ui& ui, Id bar, const std::function<void(Ui&)>& headings) {
  const Context& ctx = ui.ctx();
  const KitTheme theme = theme_for_ui(ui);
  tessix_ui::Style style = ui.style();
  apply_menu_row_style(style, theme);
  const Id nav = menu_bar_navigation_id(bar);
  const std::uint64_t pass = ctx.pass_nr();
  MenuBarNavigationState s = menu_bar_navigation_get(ctx, nav).value_or(MenuBarNavigationState{});
  BarExtras extras = memory_get<BarExtras>(ctx, bar_extras_id(nav)).value_or(BarExtras{});
  // The bar was not shown in the previous pass, so its records are stale. With a stored pass of
  // 10, pass 12 clears them and pass 11 does not.
  if (s.pass + 1 < pass) {
    s.headings.clear();
    s.pending_heading = Id{};
    s.pending_row = Id{};
    extras.rects.clear();
  } else if (s.pending_heading != Id{}) {
    // Second half of an undone hover switch: the focus goes back to the row that had it, provided
    // its menu is open again. The request is cleared either way and so acts once.
    if (ctx.is_popup_open(s.pending_heading.with("popup")) && s.pending_row != Id{}) take_focus(ctx, s.pending_row);
    s.pending_heading = Id{};
    s.pending_row = Id{};
  }
  const std::optional<Vec2> pointer = ctx.read([](const ContextState& st) { return st.input.pointer.pos; });
  // Without an earlier position the pointer counts as moved.
  const bool moved = pointer != extras.pointer || !extras.pointer;
  extras.pointer = pointer;

  // Hover switching between open menus of the bar.
  extras.switched_from = Id{};
  extras.switched_to = Id{};
  Id open_heading;
  for (const MenuItemEntry& h : s.headings) {
    if (ctx.is_popup_open(h.id.with("popup"))) open_heading = h.id;
  }
  // Switching needs an open menu and a moving pointer. If a pointer at rest were enough, a menu
  // chosen with the arrow keys would give way at once to the one under the pointer.
  if (moved && pointer && ui.is_enabled() && open_heading != Id{}) {
    for (const MenuItemEntry& h : s.headings) {
      if (!h.enabled || h.id == open_heading) continue;
      const auto rect = std::find_if(extras.rects.begin(), extras.rects.end(), [&](const auto& e) { return e.first == h.id; });
      if (rect == extras.rects.end() || !rect->second.contains(*pointer)) continue;
      extras.switched_from = open_heading;
      extras.switched_to = h.id;
      // Saved before the focus moves to the new heading, in case the switch has to be undone
      // below.
      extras.focused_row = focused_widget(ctx).value_or(Id{});
      ctx.close_popup();
      ctx.open_popup(h.id.with("popup"));
      take_focus(ctx, h.id);
      break;
    }
  }

  // Left and Right on a focused heading.
  if (const std::optional<Id> focused = focused_widget(ctx)) {
    const bool is_heading = std::any_of(s.headings.begin(), s.headings.end(), [&](const MenuItemEntry& h) { return h.id == *focused; });
    if (is_heading) {
      bool backwards = false;
      bool found = true;
      if (consume_plain_key(ctx, Key::ArrowLeft)) {
        backwards = true;
      } else if (!consume_plain_key(ctx, Key::ArrowRight)) {
        found = false;
      }
      if (found) {
        cancel_focus_move(ctx);
        if (const std::optional<Id> target = menu_nav_target(s.headings, *focused, PendingHighlight::None, backwards)) {
          // With its menu open, the neighbour's menu should open as well, so the target is left
          // for that heading to act on. With a closed menu only the focus moves.
          if (ctx.is_popup_open(focused->with("popup"))) {
            ctx.close_popup();
            s.target = *target;
          }
          take_focus(ctx, *target);
        }
      }
    }
  }

  // The headings add themselves to the stored list, so the emptied list must be in memory before
  // they run.
  s.headings.clear();
  s.pass = pass;
  memory_insert(ctx, nav, s);
  memory_insert(ctx, bar_extras_id(nav), extras);
  std::vector<std::pair<Id, Rect>> rects;
  ui.horizontal([&](Ui& row) {
    row.set_style(style);
    row.set_tag(BarScope{bar, nav, moved, ui.is_enabled()});
    // Headings write their rectangles through this pointer to a local vector, so the tag is valid
    // only while the callback below runs.
    row.set_tag(&rects);
    headings(row);
  });

  MenuBarNavigationState after = menu_bar_navigation_get(ctx, nav).value_or(s);
  BarExtras extras_after = memory_get<BarExtras>(ctx, bar_extras_id(nav)).value_or(extras);
  extras_after.rects = std::move(rects);
  // The hover switch relied on the enabled state of the last pass. If the target is now disabled
  // or gone, the previous menu is reopened. Its heading may already have run without showing it,
  // so the pass is discarded and run again, and the focused row is noted for that run.
  if (extras.switched_to != Id{}) {
    const bool still_enabled = std::any_of(after.headings.begin(), after.headings.end(), [&](const MenuItemEntry& h) {
      return h.id == extras.switched_to && h.enabled;
    });
    if (!still_enabled) {
      if (ctx.is_popup_open(extras.switched_to.with("popup"))) ctx.close_popup();
      const Id previous_popup = extras.switched_from.with("popup");
      ctx.open_popup(previous_popup);
      // The previous menu and its open submenus count as shown, so that
      // none of them lapses while the pass is discarded.
      tessix_ui::menu_state_shown(ctx, previous_popup);
      for (const Id child : menu_state_open_chain(ctx, previous_popup, pass)) {
        tessix_ui::menu_state_shown(ctx, child);
      }
      after.pending_heading = extras.switched_from;
      after.pending_row = extras.focused_row;
      ctx.request_discard("menu hover target became disabled this pass");
      ctx.request_repaint();
    }
  }
  memory_insert(ctx, nav, after);
  // A copy that stays whole while the next pass rebuilds the live list; menu_bar_navigation reads
  // it.
  memory_insert(ctx, nav.with(keys::kMenuBarComplete), after.headings);
  memory_insert(ctx, bar_extras_id(nav), extras_after);
}

// Allocates the heading, enters it in the bar's list, turns clicks and keys into opening or
// closing, paints it and finally shows the popup if it is open. It also works without a bar, but
// then there is no hover switching or stepping between headings.
Response menu_heading(Ui& ui, std::string_view label, bool enabled, const std::function<void(Ui&)>& rows) {
  const Context& ctx = ui.ctx();
  const KitTheme theme = theme_for_ui(ui);
  const BarScope* bar = ui.find_tag<BarScope>();
  const Id id = ui.make_id(label);
  const MenuContext menu = MenuContext::top_level(id, bar != nullptr ? bar->bar : Id{});
  // Taken before any input is handled: the click below toggles on this value, and it later tells
  // whether the heading has just been closed.
  const bool was_open = ctx.is_popup_open(menu.popup);
  const float width = text_width(ctx, label, 13.0f) + 2.0f * ui.spacing().button_padding.x;
  Response r = ui.add_enabled_ui(enabled, [&](Ui& inner) {
    return inner.allocate_exact_size({width, ui.spacing().interact_height}, Sense::click_only(), id);
  });
  if (r.has_focus) focus_lock_text(ctx, id);
  if (bar != nullptr) {
    MenuBarNavigationState s = menu_bar_navigation_get(ctx, bar->navigation).value_or(MenuBarNavigationState{});
    auto it = std::find_if(s.headings.begin(), s.headings.end(), [&](const MenuItemEntry& h) { return h.id == id; });
    // A heading already in the list is updated, not added twice. With A, A, B the search would
    // find the first A each time, step to the second and never get to B.
    if (it == s.headings.end()) {
      s.headings.push_back({id, enabled});
    } else {
      it->enabled = enabled;
    }
    bool by_request = false;
    // An arrow key asked for this menu. The request is cleared as it is carried out, or the menu
    // would reopen in every pass.
    if (s.target == id && enabled) {
      s.target = Id{};
      by_request = true;
    }
    memory_insert(ctx, bar->navigation, s);
    if (auto* rects = ui.find_tag<std::vector<std::pair<Id, Rect>>*>()) (*rects)->push_back({id, r.rect});
    if (by_request) {
      menu_arm_navigation(ctx, menu.popup, PendingHighlight::First);
      open_menu_by_key(ui, r, menu);
    }
  }
  describe_response(r, [l = std::string(label), enabled] { return button_widget_info(l, false, enabled); });
  if (!enabled) {
    // A heading disabled while its menu is open takes the menu with it.
    if (was_open) ctx.close_popup();
  } else {
    std::optional<PendingHighlight> key;
    if (r.has_focus) {
      if (consume_plain_key(ctx, Key::ArrowUp)) {
        key = PendingHighlight::Last;
      } else if (consume_plain_key(ctx, Key::ArrowDown)) {
        key = PendingHighlight::First;
      }
    }
    if (r.clicked) {
      if (was_open) {
        ctx.close_popup();
      } else {
        ctx.open_popup(menu.popup);
        // Only a keyboard click highlights the first row; a menu opened with the pointer starts
        // without a highlight.
        if (r.keyboard_activated) menu_arm_navigation(ctx, menu.popup, PendingHighlight::First);
      }
      swallow_activation_keys(ui, r);
    }
    if (key) {
      menu_arm_navigation(ctx, menu.popup, *key);
      open_menu_by_key(ui, r, menu);
    }
  }
  const bool open = ctx.is_popup_open(menu.popup);
  // A heading closed with the pointer gives its keyboard focus up.
  const bool closed_by_pointer = !open && was_open && r.clicked && !r.keyboard_activated;
  if (closed_by_pointer) surrender_focus(ctx, id);
  // Visibility limits only the painting; an open menu is still shown below when its heading is
  // clipped.
  if (ui.is_rect_visible(r.rect)) {
    const tessix_ui::Painter& p = ui.painter();
    if (open || (r.hovered && enabled)) {
      p.rect_filled(r.rect, tessix_ui::CornerRadius::same(5), theme.hover);
    }
    const Color32 color = enabled ? theme.text : theme.text_muted;
    paint_text_at(p, r.rect.center(), Anchor2::center_center(), label, proportional(13.0f), color);
    // The focus ring of a closed heading.
    if (!open && !closed_by_pointer && r.has_focus && !r.hovered) {
      p.rect_stroke(r.rect.shrink(0.75f), tessix_ui::CornerRadius::same(5), {1.0f, theme.accent_strong});
    }
  }
  if (open) {
    // Passed to the popup together with the heading's own rectangle: the area the submenus covered
    // when they were last shown. It is removed after reading and written again by submenus that
    // are still open, so a closed one does not linger in it.
    const Rect keep = r.rect.union_with(memory_get<Rect>(ctx, submenu_rect_id(menu.popup)).value_or(r.rect));
    memory_remove<Rect>(ctx, submenu_rect_id(menu.popup));
    // A menu opened by moving the pointer along the bar is measured before
    // it shows, so that its first visible frame has its final width.
    const bool newly_hovered =
        bar != nullptr && memory_get<BarExtras>(ctx, bar_extras_id(bar->navigation)).value_or(BarExtras{}).switched_to == id;
    // The menu draws its own frame: the toolkit's window frame stays out.
    tessix_ui::popup_at(
        ctx, menu.popup, r.rect.left_bottom() + Vec2{0, 2}, keep, tessix_ui::Frame{},
        [&](Ui& inner) {
          if (newly_hovered && inner.is_sizing_pass()) ctx.request_discard("measure the newly hovered menu");
          popup_frame(inner, menu, rows);
        },
        {});
  }
  return r;
}

// Paints the row, decides from keys, clicks and hovering whether its submenu is open, and shows it
// beside the row. The toolkit's record of the parent popup holds one open child, and this row's
// submenu shows only while it is that child.
Response submenu_row(Ui& ui, const MenuEntry& entry, const std::function<void(Ui&)>& rows) {
  const Context& ctx = ui.ctx();
  const MenuScope* scope = ui.find_tag<MenuScope>();
  const Response r = menu_row(ui, entry, true);
  // Outside a menu, or when disabled, the row is painted but cannot open anything.
  if (scope == nullptr || !entry.enabled) return r;
  const MenuContext menu = MenuContext::submenu(r.id, scope->menu);
  const Id nav = menu_navigation_id(menu.popup);
  const MenuNavigationState s = nav_state(ctx, nav);
  const bool open_before = open_child(ctx, scope->menu.popup) == menu.popup;
  const bool moved = pointer_moved_this_frame(ctx);
  // Checked while the rows run, and so before the parent's menu_body would use the same key to
  // move to the next heading.
  if (r.has_focus && consume_plain_key(ctx, Key::ArrowRight)) {
    menu_arm_navigation(ctx, menu.popup, PendingHighlight::First);
    open_menu_by_key(ui, r, menu);
  } else if (r.clicked) {
    // The keyboard toggles the submenu. A pointer click leaves it open, since hovering has usually
    // opened it already and a toggle would close it under the pointer.
    if (open_before && r.keyboard_activated) {
      menu_state_close(ctx, scope->menu.popup);
    } else {
      if (r.keyboard_activated) menu_arm_navigation(ctx, menu.popup, PendingHighlight::First);
      open_submenu(ctx, scope->menu.popup, menu.popup);
    }
    swallow_activation_keys(ui, r);
  } else if (r.hovered && (moved || (!s.opened && !open_before))) {
    // A submenu the keyboard closed stays closed until the pointer moves.
    open_submenu(ctx, scope->menu.popup, menu.popup);
  } else if (open_before && s.keyboard_open && !s.opened) {
    // Kept open while the keyboard drives it; a submenu left in keyboard
    // mode (its menu closed around it) does not open again by itself.
    open_submenu(ctx, scope->menu.popup, menu.popup);
  }
  if (open_child(ctx, scope->menu.popup) != menu.popup) return r;
  const tessix_ui::Response area =
      tessix_ui::Area(menu.popup)
          .order(tessix_ui::Order::Foreground)
          .fixed_pos(r.rect.right_top() + Vec2{4.0f, -kPopupMargin})
          .show(ctx, [&](Ui& inner) { popup_frame(inner, menu, rows); });
  // The root popup stays open for clicks inside its submenus.
  Id root_popup = scope->menu.popup;
  // The scope's menu is itself a submenu here, so the root popup is derived from the stored root
  // heading instead.
  if (scope->menu.parent != Id{}) {
    root_popup = memory_get<Id>(ctx, root_heading_id(scope->navigation)).value_or(scope->menu.opener).with("popup");
  }
  const Rect prior = memory_get<Rect>(ctx, submenu_rect_id(root_popup)).value_or(area.rect);
  // Joined with what is stored, so nested submenus add up to one area. A deeper submenu runs
  // inside the call above and has stored its part by now.
  memory_insert(ctx, submenu_rect_id(root_popup), prior.union_with(area.rect));
  return r;
}

}  // namespace tessix_kit
