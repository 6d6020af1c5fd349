// The application's file chooser: the desktop portal's dialog on the
// session bus, behind the record's chooser seam; and the chooser the window
// uses, which asks the portal first and shows its own (`FileChooserDialog`)
// in the window whenever the portal cannot answer, so that no open, save or
// export fails for want of a chooser.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/file_chooser_dialog.hpp"
#include "state/file_kinds.hpp"

namespace lorvane {

[[nodiscard]] std::shared_ptr<FileChooser> make_portal_file_chooser();

// One call of the desktop's chooser: the path, none on a cancel, or why it
// could not be used.
using DesktopChooserCall =
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>(bool save, const std::string& title,
                                                                                 const FileFilter& filter,
                                                                                 const std::string& default_name)>;
// The portal on the session bus, parented to the program's window.
[[nodiscard]] DesktopChooserCall portal_chooser_call();

// Whether a failure of the portal means that it cannot be reached at all (no
// session bus, no portal service, a portal without a file chooser): the
// portal is then not asked again while the program runs.
[[nodiscard]] bool portal_unreachable(std::string_view failure);

// The portal first; where it fails, the dialog drawn in the window, whose
// answer `poll` hands on. The first failure is written to standard error
// once.
[[nodiscard]] std::shared_ptr<FileChooser> make_desktop_file_chooser(std::shared_ptr<FileChooserDialog> dialog,
                                                                     DesktopChooserCall portal = portal_chooser_call());

}  // namespace lorvane
