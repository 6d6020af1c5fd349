/*
 * Composes the two texts of the status strip and hands them to the kit's widget. The first text
 * comes from the first source that has something to say, tried in the order job, playback being
 * prepared, status message, score; the second text is built from the page and view values whatever
 * the first one shows. Enum values are used as indexes into the label tables, each with a fallback
 * for values outside the table.
 */
#include "views/status_bar.hpp"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

#include "lorvane_engine/domain/project/spell_pitch.hpp"
#include "state/catalog.hpp"
#include "tessix_kit/components/status_bar.hpp"
#include "tessix_kit/i18n/number_text.hpp"

namespace lorvane {

namespace le = lorvane_engine;

namespace {

// Indexed by the numeric value of the job's stage, so the order must follow that enum.
constexpr std::string_view status_stage_keys[] = {"status.opening", "status.isolate",   "status.notes",
                                                  "status.harmony", "status.preparing", "status.writing"};
// Indexed by the numeric value of the project's grid; entry 1, "1/16", doubles as the fallback.
constexpr std::string_view status_grid_labels[] = {"1/8", "1/16", "1/32", "1/16T"};

std::string status_pitch_name(const le::TonalKey& key) {
    // Only the pitch class of the tonic counts: 3 and 15 both become 63 before spelling, and the
    // key decides how that note is spelled.
    const score_core::SpelledPitch spelled = le::spell_pitch(static_cast<std::uint8_t>(key.tonic % 12 + 60), key);
    // Steps count letters from A, so step 4 gives 'E'; a step above step_g falls back to 'C'.
    std::string name(1, static_cast<char>('A' + (spelled.step <= score_core::step_g ? spelled.step : 2)));
    if (spelled.alter > 0) {
        name += "\u266F";
    } else if (spelled.alter < 0) {
        name += "\u266D";
    }
    return name;
}

}  // namespace

std::string status_score_text(const le::Session& session, tessix_kit::UiLanguage language) {
    if (const std::optional<le::TonalKey>& key = session.project().key) {
        std::string text(catalog_text(language, key->minor ? "key.minor" : "key.major"));
        constexpr std::string_view slot = "{pitch}";
        // The pitch goes wherever the translated text has its slot; a translation without the slot
        // is returned unchanged.
        if (const std::size_t at = text.find(slot); at != std::string::npos) {
            text.replace(at, slot.size(), status_pitch_name(*key));
        }
        return text;
    }
    return std::string(catalog_text(language, session.has_audio() ? "status.audio" : "status.ready"));
}

std::string status_job_text(const JobState& job, tessix_kit::UiLanguage language) {
    const auto stage = static_cast<std::size_t>(job.stage);
    std::string text(catalog_text(language, status_stage_keys[stage < std::size(status_stage_keys) ? stage : 0]));
    if (job.fraction != 0.0f) {
        // A fraction of 0.25 gives 25 and a negative one gives 0. NaN passes through std::max
        // unchanged, so the finite test below is what keeps it, and infinity, away from llround;
        // both show as 0.
        const double percent = std::max(static_cast<double>(job.fraction) * 100.0, 0.0);
        text += " \u00B7 ";
        text += tessix_kit::format_percent(language, std::isfinite(percent) ? std::llround(percent) : 0);
    }
    return text;
}

StatusBarTexts status_bar_texts(const PageModel& page, const WorkspaceViewState& view) {
    StatusBarTexts texts;
    if (page.job) {
        texts.primary = status_job_text(*page.job, view.language);
    } else if (page.playback != nullptr && page.playback->preparing()) {
        // With the share of the wait the render has covered, as a job's.
        const std::optional<float> share = page.playback->preparing_share();
        // An unknown share becomes 0, for which status_job_text leaves out the percentage.
        texts.primary = status_job_text(JobState{share.value_or(0.0f), le::ProgressStage::Preparing, false},
                                        view.language);
    } else if (page.status) {
        texts.primary = status_text(*page.status, view.language);
    } else if (page.session) {
        texts.primary = status_score_text(*page.session, view.language);
    } else {
        texts.primary = std::string(catalog_text(view.language, "status.ready"));
    }
    // Without a session the grid shown is "1/16", as it is for a value outside the table.
    const auto grid = page.session ? static_cast<std::size_t>(page.session->project().grid) : 1;
    const double rate = page.playback ? page.playback->mix().rate : 1.0;
    texts.secondary = std::string(status_grid_labels[grid < std::size(status_grid_labels) ? grid : 1]);
    texts.secondary += " \u00B7 ";
    // fmt writes a point as the decimal separator here, so the language's own separator is put in
    // afterwards.
    texts.secondary += tessix_kit::localize_decimal_separator(view.language, fmt::format("{:.2f}", rate));
    texts.secondary += "\u00D7 \u00B7 ";
    // The staff zoom is held in tenths of a percent: 1000 is shown as 100%.
    texts.secondary += tessix_kit::format_percent(view.language, view.staff_zoom / 10);
    return texts;
}

void draw_status_bar(const tessix_ui::Context& ctx, const PageModel& page, const WorkspaceViewState& view) {
    const StatusBarTexts texts = status_bar_texts(page, view);
    tessix_kit::StatusBar bar;
    bar.message = texts.primary;
    bar.info_text = texts.secondary;
    bar.id = tessix_ui::Id::from_str("lorvi-status");
    bar.rounded = true;
    tessix_ui::Ui root = ctx.background_ui();
    (void)tessix_kit::status_bar_frame(bar, root);
}

}  // namespace lorvane
