# The kit's font registration: Inter instances, the emphasis and button
# families, the CJK fallback.
set(TESSIX_KIT_FONTS_SOURCES src/fonts/fonts.cpp)
set(TESSIX_KIT_FONTS_LIBS font_core)
set(TESSIX_KIT_FONTS_TEST_SOURCES tests/fonts_test.cpp)
set(TESSIX_KIT_FONTS_TEST_LIBS font_core)
