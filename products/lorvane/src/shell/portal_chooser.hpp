// The application's file chooser: the desktop portal's dialog on the
// session bus, behind the record's chooser seam.
#pragma once

#include <memory>

#include "state/file_kinds.hpp"

namespace lorvane {

[[nodiscard]] std::shared_ptr<FileChooser> make_portal_file_chooser();

}  // namespace lorvane
