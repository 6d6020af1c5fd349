#include "shell/portal_chooser.hpp"

namespace lorvane {

std::shared_ptr<FileChooser> make_portal_file_chooser() { return nullptr; }

}  // namespace lorvane
