# Theme: the kit's palettes and accents, the appearance setting, theme
# application onto the toolkit's style and theme resolution per region.
set(TESSIX_KIT_THEME_SOURCES src/theme/kit_theme.cpp src/theme/theme.cpp)
set(TESSIX_KIT_THEME_TEST_SOURCES tests/theme_test.cpp)
