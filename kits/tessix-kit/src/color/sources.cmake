# Colour arithmetic shared by the theme and the painters.
set(TESSIX_KIT_COLOR_SOURCES src/color/color.cpp)
set(TESSIX_KIT_COLOR_TEST_SOURCES tests/color_test.cpp)
