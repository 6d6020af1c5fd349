// The gallery's "dialogs" page: the window chrome along the top (window
// buttons, hairline, edge resize) and one button per kit dialog (decision,
// about, shortcuts, the application's modal) that opens it.
#pragma once

#include "tessix_ui/context.hpp"

namespace tessix_gallery {

void dialogs_page(const tessix_ui::Context& ctx);

}  // namespace tessix_gallery
