#include <gtest/gtest.h>

#include "tessix_ui_harness/harness.hpp"

using namespace tessix_ui;
using tessix_ui_harness::Harness;

TEST(Smoke, Runs) {
  Harness h;
  h.step([](Ui& ui) { ui.button("Hello"); });
  EXPECT_GE(h.passes(), 1);
}
