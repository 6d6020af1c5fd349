/*
 * Turns a status into display text: the catalog text of its key, followed for a success by its
 * argument; an error's detail is left out.
 */
#include "state/status_line.hpp"

#include "state/catalog.hpp"

namespace lorvane {

// The view points into this status, so it must not outlive it.
std::string_view StatusLine::key() const {
    return std::visit([](const auto& line) -> std::string_view { return line.key; }, value);
}

std::string status_text(const StatusLine& status, tessix_kit::UiLanguage language) {
    std::string text(catalog_text(language, status.key()));
    if (const auto* success = std::get_if<StatusLine::Success>(&status.value)) {
        text += ' ';
        text += success->argument;
    }
    return text;
}

}  // namespace lorvane
