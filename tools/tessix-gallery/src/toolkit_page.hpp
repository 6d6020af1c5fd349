// The gallery's "toolkit" page: regions, text, buttons, shapes of every
// kind, a scroll area and the probe rectangle that the screenshot check
// measures (200 x 100 points at (40, 560), 20-point corners, #4F5DF0).
#pragma once

#include "tessix_ui/context.hpp"

namespace tessix_gallery {

void toolkit_page(const tessix_ui::Context& ctx);

}  // namespace tessix_gallery
