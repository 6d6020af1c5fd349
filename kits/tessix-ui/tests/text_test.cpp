#include <gtest/gtest.h>

#include "tessix_ui/text/fonts.hpp"

namespace tessix_ui {
namespace {

TEST(FixedAdvanceText, OneLine) {
    auto fonts = Fonts::fixed_advance();
    const GalleyRef galley = fonts->layout_no_wrap("abcd", FontId::proportional(10.0f));
    EXPECT_FLOAT_EQ(galley->width, 24.0f);
}

}  // namespace
}  // namespace tessix_ui
