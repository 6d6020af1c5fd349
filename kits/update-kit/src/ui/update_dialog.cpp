// The update dialog: the shared state in the UI context, the daily timer,
// the worker threads and their outcomes, and the modal with its status
// section, automatic-check row and footer.
#include "update_kit/update_dialog.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/callout.hpp"
#include "tessix_kit/components/progress.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/dialogs/modal.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/pass_result.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"

namespace update_kit {

namespace {

// The plugin: a shared reference to the service and nothing else.
struct UpdateServicePlugin {
    static constexpr std::string_view debug_name = "Website updates";
    std::shared_ptr<UpdateService> service;
};

const tessix_ui::Id kRootViewport = tessix_ui::Id::from_str("tessix-root-viewport");

bool root_viewport(const tessix_ui::Context& ctx) { return ctx.viewport_id() == kRootViewport; }

// Decimal megabytes with one decimal place: 12345678 bytes gives "12.3".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1'000'000.0); }

// Builds the service on the first pass of update_dialog. The state is filled without the mutex
// because no other thread can reach the service until add_plugin at the end publishes it. The
// backend is set here as well, which lets the workers read it later without locking.
void create_service(const tessix_ui::Context& ctx, std::string_view product_id, std::string_view version,
                    const UpdateBackend& backend) {
    auto service = std::make_shared<UpdateService>();
    service->backend = backend;
    UpdateDialogState& s = service->state;
    auto loaded = backend.load_prefs(product_id, version);
    if (!loaded) {
        // With unreadable preferences automatic checks stay off, so the timer in update_dialog
        // doesn't start one. The error waits in the Failed phase until the user opens the dialog.
        s.prefs = Prefs{false, 0, std::nullopt};
        s.phase = phase::Failed{loaded.error()};
        s.open = false;
    } else {
        s.prefs = loaded->prefs;
        // The preferences report a version that has been reached, so its installer is no longer
        // needed in the cache.
        if (loaded->reached && backend.remove_cached) {
            backend.remove_cached(product_id, *loaded->reached, UpdatePlatform::LinuxX64);
        }
        // A mark still pending at start means that an install was begun and not confirmed. The
        // dialog opens by itself to say so; closing it there clears the mark.
        if (s.prefs.pending) {
            s.phase = phase::Incomplete{};
            s.open = true;
        } else {
            s.phase = phase::Idle{};
            s.open = false;
        }
    }
    // detect_appimage, remove_cached and reveal may be left unset in a backend and are tested
    // before use. The other callbacks are called without a test and must be set.
    s.appimage = backend.detect_appimage ? backend.detect_appimage() : std::nullopt;
    s.prefs_path.reset();
    s.product_id = std::string(product_id);
    s.version = std::string(version);
    s.platform = UpdatePlatform::LinuxX64;
    ctx.add_plugin(std::make_shared<UpdateServicePlugin>(UpdateServicePlugin{std::move(service)}));
}

// Body of the thread started by start_update_check. It takes its arguments by value because the
// thread is detached and outlives the caller's locals; the shared pointer keeps the service alive
// until the outcome is applied.
void run_update_check(std::shared_ptr<UpdateService> service, tessix_ui::Context ctx, std::string product_id,
                      std::string version, UpdatePlatform platform, bool automatic) {
    const UpdateBackend& backend = service->backend;
    // The outcome when the check turns out not to be due: the phase was already set to Checking,
    // so something must put it back, and Idle does.
    UpdateOutcome outcome = UpdatePhase(phase::Idle{});
    auto decided = backend.decide_check(product_id, automatic ? CheckTrigger::Automatic : CheckTrigger::Manual);
    if (!decided) {
        outcome = decided.error();
    } else {
        {
            // The lock covers just the store. The backend calls before and after run unlocked, so
            // the UI thread, which takes the same mutex in each pass, isn't held up by disk or
            // network.
            std::lock_guard lock(service->mutex);
            service->state.prefs = decided->prefs;
        }
        if (decided->due) {
            FeedOutcome feed = backend.check(product_id, version, platform);
            // Three results are told apart: an error, a successful answer without a release, and a
            // release. The last needs two dereferences, one for the expected and one for the
            // optional inside it.
            if (!feed) {
                outcome = feed.error();
            } else if (!*feed) {
                outcome = UpdatePhase(phase::UpToDate{});
            } else {
                outcome = UpdatePhase(phase::Available{**feed});
            }
        }
    }
    apply_update_outcome(*service, ctx, std::move(outcome), automatic);
}

void run_update_download(std::shared_ptr<UpdateService> service, tessix_ui::Context ctx, std::string product_id,
                         Download download) {
    // Runs during the download and replaces the whole phase with the new byte counts. It captures
    // locals by reference, so it must not be called after this function returns. The repaint is
    // requested after the lock is released, so that the bar moves without user input.
    auto progress = [&](std::uint64_t received, std::uint64_t total) {
        {
            std::lock_guard lock(service->mutex);
            service->state.phase = phase::Downloading{received, total};
        }
        ctx.request_repaint();
    };
    auto path = service->backend.download(product_id, download, progress);
    // The download travels on inside the Ready phase together with the installer path, because the
    // install step needs both. The empty note means that nothing has gone wrong yet.
    UpdateOutcome outcome = path ? UpdateOutcome(UpdatePhase(phase::Ready{download, *path, std::nullopt}))
                                 : UpdateOutcome(path.error());
    apply_update_outcome(*service, ctx, std::move(outcome), false);
}

// Body of the install thread. The order is: record the version as pending, install, and on failure
// take the mark back. A process that ends in between leaves the mark behind, and create_service
// then starts in the Incomplete phase.
void run_update_install(std::shared_ptr<UpdateService> service, tessix_ui::Context ctx, std::string product_id,
                        Download download, std::filesystem::path installer, std::optional<AppImageInstall> appimage) {
    const UpdateBackend& backend = service->backend;
    UpdateResult<void> installed;
    // If the mark can't be stored, the install isn't attempted, since an interruption would then
    // go unnoticed at the next start.
    if (auto pending = backend.set_pending(product_id, download.version); !pending) {
        installed = std::unexpected(pending.error());
    } else {
        installed = backend.install(appimage, installer, download);
    }
    UpdateOutcome outcome = UpdatePhase(phase::Installed{});
    // A failed install returns to Ready with the error as its note, not to Failed, so the user can
    // retry or show the installer without downloading again. The result of clearing the mark is
    // dropped because the install error is the one to report.
    if (!installed) {
        (void)backend.clear_pending(product_id, download.version);
        outcome = UpdatePhase(phase::Ready{download, installer, installed.error()});
    }
    apply_update_outcome(*service, ctx, std::move(outcome), false);
}

// Carries out one event from the window, on the thread that draws. Long work goes to detached
// threads; SetAutomatic and ShowInstaller call the backend directly. The mutex is never held
// across a backend call here, and start_update_check takes it on its own. phase_copy is the phase
// that the window was drawn with.
void carry_out(const std::shared_ptr<UpdateService>& service, const tessix_ui::Context& ctx,
               const UpdateDialogEvent& ev, const UpdatePhase& phase_copy) {
    const UpdateBackend& backend = service->backend;
    std::string product_id;
    {
        std::lock_guard lock(service->mutex);
        product_id = service->state.product_id;
    }
    if (const auto* set = std::get_if<event::SetAutomatic>(&ev)) {
        // The toggle shows the new value once the backend has stored it and the returned
        // preferences are copied into the state. If storing fails, the old preferences stay and
        // the phase becomes Failed.
        auto prefs = backend.set_automatic(product_id, set->on);
        std::lock_guard lock(service->mutex);
        if (prefs) {
            service->state.prefs = *prefs;
        } else {
            service->state.phase = phase::Failed{prefs.error()};
        }
    } else if (std::holds_alternative<event::CheckNow>(ev)) {
        start_update_check(service, ctx, false);
    } else if (const auto* start = std::get_if<event::StartDownload>(&ev)) {
        {
            // The phase changes before the thread starts. The next pass therefore has no download
            // button to press twice, and this zero can't overwrite progress that the worker has
            // already reported.
            std::lock_guard lock(service->mutex);
            service->state.phase = phase::Downloading{0, start->download.size};
        }
        std::thread(run_update_download, service, ctx, product_id, start->download).detach();
    } else if (const auto* install = std::get_if<event::StartInstall>(&ev)) {
        std::optional<AppImageInstall> appimage;
        {
            // Set before the thread starts for the same reason as with a download: the install
            // button is gone in the next pass, and the worker's outcome can't be overwritten by
            // Installing.
            std::lock_guard lock(service->mutex);
            service->state.phase = phase::Installing{};
        }
        {
            std::lock_guard lock(service->mutex);
            // The AppImage location is copied under the lock and handed over by value, so the
            // worker doesn't read the shared state for it. It may be empty; the backend's install
            // receives it as it is.
            appimage = service->state.appimage;
        }
        std::thread(run_update_install, service, ctx, product_id, install->download, install->installer, appimage)
            .detach();
    } else if (const auto* show = std::get_if<event::ShowInstaller>(&ev)) {
        // Without a reveal callback the event ends in an ordinary error, which takes the same path
        // as a failed reveal.
        auto shown = backend.reveal ? backend.reveal(show->installer)
                                    : UpdateResult<void>(std::unexpect, std::string("no file manager"));
        if (!shown) {
            // The error becomes the note of a rebuilt Ready phase, so the download and the
            // installer path survive and the buttons stay usable. The footer offers this event in
            // the Ready phase, so phase_copy holds the values needed.
            if (const auto* ready = std::get_if<phase::Ready>(&phase_copy)) {
                std::lock_guard lock(service->mutex);
                service->state.phase = phase::Ready{ready->download, ready->installer, shown.error()};
            }
        }
    }
}

// ---- drawing ----

void text_at(tessix_ui::Ui& ui, std::string_view text, float size, tessix_ui::Color32 color, bool strong = false) {
    tessix_ui::FontId font = strong ? tessix_ui::FontId{size, tessix_ui::FontFamily::named(std::string(
                                                                     tessix_kit::kEmphasisFamily))}
                                    : tessix_ui::FontId::proportional(size);
    tessix_ui::GalleyRef galley = tessix_kit::layout_text(ui.painter(), text, font);
    const tessix_ui::Vec2 size_pt = galley ? tessix_ui::Vec2{galley->width, galley->height} : tessix_ui::Vec2{0, size};
    const tessix_ui::Response r = ui.allocate_exact_size(size_pt, tessix_ui::Sense::hover());
    if (galley) tessix_kit::paint_galley(ui.painter(), galley, color, r.rect.min.x, r.rect.min.y);
}

void icon_at(tessix_ui::Ui& ui, tessix_kit::IconKind icon, float size, tessix_ui::Color32 color) {
    const tessix_ui::Response r = ui.allocate_exact_size({size, size}, tessix_ui::Sense::hover());
    tessix_kit::paint_icon(icon, ui.painter(), r.rect, color);
}

// Frames a group of rows. The dark theme fills with the surface colour and the light one with the
// background colour. The spacing set on the inner column applies between the rows that the body
// adds.
void card(tessix_ui::Ui& ui, const tessix_kit::KitTheme& theme, const std::function<void(tessix_ui::Ui&)>& body) {
    tessix_ui::Frame frame;
    frame.inner_margin = {14.0f, 13.0f};
    frame.fill = theme.dark ? theme.surface : theme.background;
    frame.stroke = {1.0f, theme.border};
    frame.corner_radius = tessix_ui::CornerRadius::same(10);
    frame.show(ui, [&](tessix_ui::Ui& inner) {
        inner.vertical([&](tessix_ui::Ui& column) {
            tessix_ui::Style style = column.style();
            style.spacing.item_spacing.y = 10.0f;
            column.set_style(style);
            body(column);
        });
    });
}

// A row: items `gap` apart, with `right` laid out from the right edge.
void card_row(tessix_ui::Ui& ui, float gap, const std::function<void(tessix_ui::Ui&)>& left,
              const std::function<void(tessix_ui::Ui&)>& right = {}) {
    ui.horizontal([&](tessix_ui::Ui& row) {
        tessix_ui::Style style = row.style();
        style.spacing.item_spacing.x = gap;
        row.set_style(style);
        left(row);
        if (right) {
            // Items in `right` are placed from the edge inwards, so the first one drawn is the
            // rightmost. An empty function skips this part and leaves a row with left items alone.
            row.with_layout(tessix_ui::Layout::right_to_left().with_cross_align(tessix_ui::Align::Center),
                            [&](tessix_ui::Ui& r) { right(r); });
        }
    });
}

// Draws what the current phase has to say. The visitor picks its branch at compile time, and a
// phase without a branch draws nothing without any compiler error; Idle is such a phase, so a new
// phase needs its own branch here.
void status_section(tessix_ui::Ui& ui, const tessix_kit::KitTheme& theme, std::string_view version,
                    const UpdatePhase& phase, const UpdateTexts& texts) {
    const std::string running_badge = fmt::format("v{}", version);
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, phase::Checking>) {
                card(ui, theme, [&](tessix_ui::Ui& c) {
                    // The zero is a placeholder: an indeterminate bar has no known fraction to
                    // show.
                    tessix_kit::ProgressBar("uk-checking-bar", 0.0f).with_label(texts.checking).with_indeterminate(true)
                        .height(6.0f).show(c);
                });
            } else if constexpr (std::is_same_v<P, phase::UpToDate>) {
                card(ui, theme, [&](tessix_ui::Ui& c) {
                    card_row(
                        c, 10.0f,
                        [&](tessix_ui::Ui& r) {
                            icon_at(r, 139, 17.0f, theme.success);
                            text_at(r, texts.up_to_date, 13.5f, theme.text, true);
                        },
                        [&](tessix_ui::Ui& r) { tessix_kit::tone_badge(r, running_badge, 2); });
                });
            } else if constexpr (std::is_same_v<P, phase::Available>) {
                const std::string size_text = megabytes(p.download.size) + " MB";
                const std::string new_badge = "v" + p.download.version;
                card(ui, theme, [&](tessix_ui::Ui& c) {
                    card_row(
                        c, 10.0f, [&](tessix_ui::Ui& r) { text_at(r, texts.new_version, 13.5f, theme.text, true); },
                        [&](tessix_ui::Ui& r) { text_at(r, size_text, 11.5f, theme.text_muted); });
                    // Shows the step from the running version to the offered one: old badge, icon,
                    // new badge.
                    card_row(c, 8.0f, [&](tessix_ui::Ui& r) {
                        tessix_kit::tone_badge(r, running_badge, 0);
                        icon_at(r, 10, 13.0f, theme.text_muted);
                        tessix_kit::tone_badge(r, new_badge, 1);
                    });
                });
            } else if constexpr (std::is_same_v<P, phase::Downloading>) {
                const std::string value = fmt::format("{} / {} MB", megabytes(p.received), megabytes(p.total));
                // A total of zero gives 0 and avoids the division. The result is capped at 1 in
                // case more bytes arrive than the total announced. For example, 5000000 of
                // 20000000 bytes gives 0.25 beside the text "5.0 / 20.0 MB".
                const float fraction =
                    p.total == 0 ? 0.0f
                                 : static_cast<float>(std::min(1.0, static_cast<double>(p.received) /
                                                                        static_cast<double>(p.total)));
                card(ui, theme, [&](tessix_ui::Ui& c) {
                    tessix_kit::ProgressBar("uk-download-bar", fraction).with_label(texts.downloading)
                        .with_value_text(value).height(7.0f).show(c);
                });
            } else if constexpr (std::is_same_v<P, phase::Ready>) {
                // The note holds the error of a failed install or of a failed attempt to show the
                // installer. It stands above the card, which is still drawn because the downloaded
                // installer remains available.
                if (p.note) {
                    tessix_kit::Callout("uk-ready-err", texts.failed).with_detail(*p.note).with_tone(4).show(ui);
                }
                const std::string size_text = megabytes(p.download.size) + " MB";
                const std::string new_badge = "v" + p.download.version;
                card(ui, theme, [&](tessix_ui::Ui& c) {
                    card_row(
                        c, 10.0f,
                        [&](tessix_ui::Ui& r) {
                            icon_at(r, 139, 17.0f, theme.success);
                            text_at(r, texts.new_version, 13.5f, theme.text, true);
                            tessix_kit::tone_badge(r, new_badge, 2);
                        },
                        [&](tessix_ui::Ui& r) { text_at(r, size_text, 11.5f, theme.text_muted); });
                });
            } else if constexpr (std::is_same_v<P, phase::Installing>) {
                card(ui, theme, [&](tessix_ui::Ui& c) {
                    tessix_kit::ProgressBar("uk-installing-bar", 0.0f).with_label(texts.preparing_install)
                        .with_indeterminate(true).height(6.0f).show(c);
                });
            } else if constexpr (std::is_same_v<P, phase::Installed>) {
                tessix_kit::Callout("uk-done-callout", texts.restart_notice).with_tone(2).show(ui);
            } else if constexpr (std::is_same_v<P, phase::Failed>) {
                tessix_kit::Callout("uk-error-callout", texts.failed).with_detail(p.error).with_tone(4).show(ui);
            } else if constexpr (std::is_same_v<P, phase::Incomplete>) {
                // Uses the same text as Failed but its own tone, and has no detail, since no error
                // message survives from the earlier run.
                tessix_kit::Callout("uk-incomplete-callout", texts.failed).with_tone(3).show(ui);
            }
        },
        phase);
}

}  // namespace

// The table is indexed by the position of the alternative in UpdatePhase, so its ten rows must
// stay in the order of the variant. Adding or moving a phase there needs the same change here, or
// later phases get the wrong look or read past the end.
PhaseLook phase_look(const UpdatePhase& phase) {
    static constexpr PhaseLook kLooks[] = {
        {209, 1, 93}, {209, 1, 93}, {139, 2, 93}, {61, 1, 61}, {61, 1, 93},
        {61, 1, 61},  {61, 1, 93},  {139, 2, 93}, {134, 4, 93}, {134, 3, 93},
    };
    return kLooks[phase.index()];
}

// Returns null until update_dialog has created the service in this context, so callers have to
// test the result.
std::shared_ptr<UpdateService> find_update_service(const tessix_ui::Context& ctx) {
    auto plugin = ctx.plugin<UpdateServicePlugin>();
    return plugin ? plugin->service : nullptr;
}

// Moves the state to Checking and starts the worker. It takes the mutex itself, and both callers
// call it without holding the lock. Everything the thread needs is copied while locked.
void start_update_check(const std::shared_ptr<UpdateService>& service, const tessix_ui::Context& ctx, bool automatic) {
    std::string product_id, version;
    UpdatePlatform platform;
    const std::uint64_t now = service->backend.now();
    {
        std::lock_guard lock(service->mutex);
        service->state.phase = phase::Checking{};
        // Stamped at the start and not on success. If the check fails before new preferences
        // arrive, the phase becomes Failed, which the timer accepts; with the old time it would
        // start another check in the very next pass.
        service->state.prefs.last_check = now;
        product_id = service->state.product_id;
        version = service->state.version;
        platform = service->state.platform;
    }
    std::thread(run_update_check, service, ctx, product_id, version, platform, automatic).detach();
}

// The common end of the three workers: turns an outcome into the new phase and wakes the UI. An
// outcome holds either a phase or an error text, and the text becomes Failed. `automatic` tells
// whether the timer asked for the work, which decides if the dialog may open by itself.
void apply_update_outcome(UpdateService& service, const tessix_ui::Context& ctx, UpdateOutcome outcome,
                          bool automatic) {
    const UpdatePhase* next = std::get_if<UpdatePhase>(&outcome);
    std::optional<Prefs> cleared;
    // When the feed has nothing newer, a mark left by an earlier install has no further use and is
    // cleared. The version is copied under the lock and the backend is called without it. If
    // clearing fails, the preferences stay as they were and the phase still becomes UpToDate.
    if (next && std::holds_alternative<phase::UpToDate>(*next)) {
        std::optional<std::string> pending;
        std::string product_id;
        {
            std::lock_guard lock(service.mutex);
            pending = service.state.prefs.pending;
            product_id = service.state.product_id;
        }
        if (pending) {
            if (auto prefs = service.backend.clear_pending(product_id, *pending)) cleared = *prefs;
        }
    }
    {
        // Preferences and phase change under one lock, so a pass that copies the state can't see
        // one without the other.
        std::lock_guard lock(service.mutex);
        if (cleared) service.state.prefs = *cleared;
        if (next) {
            service.state.phase = *next;
        } else {
            service.state.phase = phase::Failed{std::get<std::string>(outcome)};
        }
        // The setting is read again because the user may have turned automatic checks off while
        // this one was running. A manual check doesn't open the dialog, so one that the user has
        // closed meanwhile stays closed.
        if (automatic && service.state.prefs.automatic && std::holds_alternative<phase::Available>(service.state.phase)) {
            service.state.open = true;
        }
    }
    // Called from a worker thread after the lock is released; without it the new phase would wait
    // for the next input before it is drawn.
    ctx.request_repaint();
}

// Draws the modal from the values passed in and returns what the user asked for. It neither locks
// nor changes the service: clicks become events, which update_dialog carries out after drawing.
// That keeps the phase fixed for the whole pass.
UpdateWindowResult show_update_window(const tessix_ui::Context& ctx, tessix_ui::Id modal_id, std::string_view version,
                                      bool automatic, const UpdatePhase& phase, const UpdateTexts& texts) {
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_context(ctx);
    const std::string close_text(tessix_kit::kit_catalog_text(ctx, "window.close"));
    const PhaseLook look = phase_look(phase);
    tessix_kit::ModalSpec modal;
    modal.has_max_height = false;
    modal.id = modal_id;
    modal.title = std::string(texts.title);
    modal.close_label = close_text;
    modal.subtitle = fmt::format("v{}", version);
    modal.width(420.0f);
    modal.header_icon = static_cast<tessix_kit::IconKind>(look.header_icon);
    modal.header_tone = look.header_tone;
    modal.show_close = true;
    modal.close_on_backdrop = true;
    modal.close_on_escape = true;
    modal.present_at_once = false;

    // The body and the footer are separate callbacks, so each fills its own list, and the lists
    // are joined after the modal has run. The callbacks capture these locals by reference, which
    // is why show_modal has to run them before this function returns.
    std::vector<UpdateDialogEvent> body_events, footer_events;
    bool footer_closed = false;
    auto body = [&](tessix_ui::Ui& ui) -> std::optional<bool> {
        ui.vertical([&](tessix_ui::Ui& column) {
            tessix_ui::Style style = column.style();
            style.spacing.item_spacing.y = 14.0f;
            column.set_style(style);
            // Idle has no status to show, so the section and the line below it are both left out
            // and the automatic-check row comes first.
            if (!std::holds_alternative<phase::Idle>(phase)) {
                status_section(column, theme, version, phase, texts);
                const float width = column.available_size().x;
                const tessix_ui::Response line = column.allocate_exact_size({width, 1.0f}, tessix_ui::Sense::hover());
                tessix_kit::paint_hline(column.painter(), line.rect.min.x, line.rect.max.x, line.rect.center().y,
                                        {1.0f, theme.border});
            }
            column.with_layout(tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center),
                               [&](tessix_ui::Ui& row) {
                                   tessix_ui::Style rs = row.style();
                                   rs.spacing.item_spacing.x = 10.0f;
                                   row.set_style(rs);
                                   icon_at(row, 197, 15.0f, theme.accent_strong);
                                   text_at(row, texts.automatic_label, 13.0f, theme.text);
                                   row.with_layout(tessix_ui::Layout::right_to_left().with_cross_align(
                                                       tessix_ui::Align::Center),
                                                   [&](tessix_ui::Ui& right) {
                                                       // The toggle works on a local copy. The change is
                                                       // passed on as an event, and the shown setting
                                                       // follows in a later pass once carry_out has stored
                                                       // it.
                                                       bool value = automatic;
                                                       tessix_kit::ToggleSwitch toggle(texts.automatic_label, value);
                                                       // The label is already drawn on the left by text_at,
                                                       // so the switch would otherwise show it a second
                                                       // time.
                                                       toggle.show_label = false;
                                                       if (tessix_kit::toggle_switch(toggle, right).changed) {
                                                           body_events.push_back(event::SetAutomatic{value});
                                                       }
                                                   });
                               });
        });
        return std::nullopt;
    };
    auto footer = [&](tessix_ui::Ui& ui) {
        ui.horizontal([&](tessix_ui::Ui& row) {
            // Null outside the Ready phase. It decides both the button on the left here and the
            // primary button on the right below.
            const auto* ready = std::get_if<phase::Ready>(&phase);
            if (ready) {
                if (tessix_kit::KitButton::ghost(texts.show_installer_button)
                        .with_leading_icon(50)
                        .with_size(tessix_kit::ButtonSize::Medium)
                        .show(row)
                        .clicked) {
                    footer_events.push_back(event::ShowInstaller{ready->installer});
                }
            }
            // The layout runs from the right, so the primary button, drawn first, takes the right
            // edge and the close button stands to its left. When there is no primary button, the
            // close button moves to the edge.
            row.with_layout(tessix_ui::Layout::right_to_left().with_cross_align(tessix_ui::Align::Center),
                            [&](tessix_ui::Ui& right) {
                                tessix_ui::Style rs = right.style();
                                rs.spacing.item_spacing.x = 8.0f;
                                right.set_style(rs);
                                auto primary = [&](std::string_view label, tessix_kit::IconKind icon) {
                                    return tessix_kit::KitButton::primary(label)
                                        .with_leading_icon(icon)
                                        .with_size(tessix_kit::ButtonSize::Medium)
                                        .show(right)
                                        .clicked;
                                };
                                // At most one primary button is drawn. Checking, Downloading,
                                // Installing and Installed get none, so the window can't start a
                                // second worker while one is at work. The events carry copies of
                                // the download and path, so they stay valid when the phase
                                // changes.
                                if (const auto* available = std::get_if<phase::Available>(&phase)) {
                                    if (primary(texts.download_button, 61)) {
                                        footer_events.push_back(event::StartDownload{available->download});
                                    }
                                } else if (ready) {
                                    if (primary(texts.install_button, 61)) {
                                        footer_events.push_back(event::StartInstall{ready->download, ready->installer});
                                    }
                                } else if (std::holds_alternative<phase::Idle>(phase) ||
                                           std::holds_alternative<phase::UpToDate>(phase) ||
                                           std::holds_alternative<phase::Failed>(phase) ||
                                           std::holds_alternative<phase::Incomplete>(phase)) {
                                    if (primary(texts.check_button, 93)) footer_events.push_back(event::CheckNow{});
                                }
                                if (tessix_kit::KitButton::secondary(close_text)
                                        .with_size(tessix_kit::ButtonSize::Medium)
                                        .show(right)
                                        .clicked) {
                                    footer_closed = true;
                                }
                            });
        });
    };
    const tessix_kit::ModalResult result = tessix_kit::show_modal(modal, ctx, body, footer);
    UpdateWindowResult out;
    out.events = std::move(body_events);
    // Body events come first, so a changed setting is carried out before a footer action of the
    // same pass.
    out.events.insert(out.events.end(), footer_events.begin(), footer_events.end());
    // The modal's own dismissal and the footer's close button count alike, so update_dialog has
    // one closing path.
    out.closed = result.dismissed || footer_closed;
    return out;
}

// Meant to be called in every UI pass. It creates the service once, runs the timer even while the
// dialog is closed, and draws the window when it is open. product_id, version and backend matter
// on the creating call; after that the values kept in the service are used.
void update_dialog(const tessix_ui::Context& ctx, std::string_view product_id, std::string_view version,
                   const UpdateBackend& backend) {
    // Passes for other viewports stop here, so the timer and the modal run for the root one alone.
    if (!root_viewport(ctx)) return;
    if (!find_update_service(ctx)) create_service(ctx, product_id, version, backend);
    std::shared_ptr<UpdateService> service = find_update_service(ctx);
    if (!service) return;

    UpdatePhase phase_copy;
    bool open = false, automatic = false;
    std::uint64_t last_check = 0;
    std::string version_copy;
    const std::uint64_t now = service->backend.now();
    {
        std::lock_guard lock(service->mutex);
        phase_copy = service->state.phase;
        open = service->state.open;
        automatic = service->state.prefs.automatic;
        last_check = service->state.prefs.last_check;
        version_copy = service->state.version;
    }
    // Zero means that a check is due. If the last check was 600 seconds ago, the interval less 600
    // remains. A clock that was set back, so that now is below last_check, also gives zero; the
    // comparison comes first because the unsigned subtraction would wrap.
    std::uint64_t remaining = 0;
    if (now >= last_check && now - last_check < kCheckIntervalSeconds) {
        remaining = kCheckIntervalSeconds - (now - last_check);
    }
    // The timer runs in resting phases only. In the others a check would replace a phase that a
    // worker is still updating, or one that waits for the user, such as Available, Ready or
    // Incomplete.
    if (automatic && (std::holds_alternative<phase::Idle>(phase_copy) ||
                      std::holds_alternative<phase::UpToDate>(phase_copy) ||
                      std::holds_alternative<phase::Failed>(phase_copy))) {
        if (remaining == 0) {
            start_update_check(service, ctx, true);
            // The state has just moved to Checking, so phase_copy is out of date and isn't drawn;
            // the next pass takes a fresh copy.
            return;
        }
        // An idle UI may not draw again by itself, so a pass is requested for the moment when the
        // check falls due.
        ctx.request_repaint_after(static_cast<double>(remaining));
    }
    if (!open) return;

    const UpdateTexts& texts = update_texts(ctx);
    const tessix_ui::Id modal_id = tessix_ui::Id::from_str("quillfen.website.update");
    // What a pass that the toolkit throws away asked for is carried out in
    // the pass it keeps, once.
    const UpdateWindowResult shown = tessix_kit::hold_pass_result(
        ctx, modal_id.with("events"), UpdateWindowResult{},
        show_update_window(ctx, modal_id, version_copy, automatic, phase_copy, texts));
    // The events run before the close is handled, so a click and a close in the same pass both
    // take effect.
    for (const UpdateDialogEvent& ev : shown.events) carry_out(service, ctx, ev, phase_copy);
    if (shown.closed) {
        std::optional<std::string> taken;
        std::string product;
        {
            std::lock_guard lock(service->mutex);
            service->state.open = false;
            // Closing the notice counts as having read it: the phase returns to Idle and the mark
            // is dropped. The live phase is tested, not phase_copy, because an event carried out
            // just above may have moved it to Checking. In other phases closing hides the window
            // and work such as a download goes on.
            if (std::holds_alternative<phase::Incomplete>(service->state.phase)) {
                service->state.phase = phase::Idle{};
                taken = std::move(service->state.prefs.pending);
                // A moved-from optional still holds a value, so it has to be reset explicitly to
                // count as empty.
                service->state.prefs.pending.reset();
            }
            product = service->state.product_id;
        }
        // The stored mark is cleared outside the lock. When that fails, the preferences in memory
        // keep the reset made above, so the notice doesn't come back in this run.
        if (taken) {
            if (auto prefs = service->backend.clear_pending(product, *taken)) {
                std::lock_guard lock(service->mutex);
                service->state.prefs = *prefs;
            }
        }
    }
}

// Draws the menu row and returns true when it was chosen. It just sets the open flag; the window
// itself is drawn by update_dialog. Before the service exists no row is drawn.
bool update_menu_entry(tessix_ui::Ui& ui) {
    std::shared_ptr<UpdateService> service = find_update_service(ui.ctx());
    if (!service) return false;
    UpdatePhase phase_copy;
    {
        std::lock_guard lock(service->mutex);
        // The phase is copied so that the icon can follow it, for example while a download runs
        // with the dialog closed.
        phase_copy = service->state.phase;
    }
    const UpdateTexts& texts = update_texts(ui.ctx());
    const tessix_ui::Response row = tessix_kit::MenuEntry(std::string(texts.title))
                                        .with_icon(static_cast<tessix_kit::IconKind>(phase_look(phase_copy).menu_icon))
                                        .with_enabled(true)
                                        .show(ui);
    if (!row.clicked) return false;
    // Space or Enter that chose the row must not also reach what is drawn
    // after the menu (a Space shortcut would start the playback).
    tessix_kit::swallow_activation_keys(ui, row);
    {
        std::lock_guard lock(service->mutex);
        service->state.open = true;
    }
    ui.ctx().close_popup();
    return true;
}

// Wires each callback to the real preferences, network and desktop functions. The endpoints are
// moved into one shared constant object, because the check and download callbacks both need them
// and run on worker threads after this function has returned.
UpdateBackend live_update_backend(UpdateEndpoints endpoints, DesktopOpener opener) {
    auto shared = std::make_shared<const UpdateEndpoints>(std::move(endpoints));
    UpdateBackend b;
    b.load_prefs = [](std::string_view p, std::string_view v) { return load_update_prefs(p, v); };
    b.set_automatic = [](std::string_view p, bool on) { return set_update_automatic(p, on); };
    b.decide_check = [](std::string_view p, CheckTrigger t) { return decide_update_check(p, t); };
    b.set_pending = [](std::string_view p, std::string_view v) { return set_pending_update(p, v); };
    b.clear_pending = [](std::string_view p, std::string_view v) { return clear_pending_update(p, v); };
    b.now = [] { return now_unix_seconds(); };
    b.check = [shared](std::string_view p, std::string_view v, UpdatePlatform platform) -> FeedOutcome {
        // The runtime is obtained on the worker thread for each call. A failure comes back as an
        // ordinary error and ends in the Failed phase through apply_update_outcome.
        auto runtime = update_worker_runtime();
        if (!runtime) return std::unexpected(runtime.error());
        return fetch_release_feed(*runtime, *shared, p, v, platform);
    };
    b.download = [shared](std::string_view p, const Download& d,
                          const DownloadProgress& progress) -> UpdateResult<std::filesystem::path> {
        // Taken before the runtime is set up, so the time that download_update measures from
        // includes that step.
        const auto started = std::chrono::steady_clock::now();
        auto runtime = update_worker_runtime();
        if (!runtime) return std::unexpected(runtime.error());
        return download_update(*runtime, *shared, p, d, progress, started);
    };
    b.remove_cached = [](std::string_view p, std::string_view v, UpdatePlatform platform) {
        remove_cached_installer(p, v, platform);
    };
    // The opener is moved into the callback, which then owns it for as long as the backend exists.
    b.reveal = [opener = std::move(opener)](const std::filesystem::path& path) {
        return deliver_desktop_path(opener, true, path);
    };
    b.detect_appimage = [] { return detect_appimage_install(); };
    b.install = [](const std::optional<AppImageInstall>& a, const std::filesystem::path& i, const Download& d) {
        return install_appimage_in_place(a, i, d);
    };
    return b;
}

}  // namespace update_kit
