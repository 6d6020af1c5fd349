# The text layout of the toolkit (fonts, shaping, galleys, glyph atlas).
# Included by the kit's CMakeLists: paths are relative to the kit's directory.
find_package(Freetype REQUIRED)
pkg_check_modules(TESSIX_UI_HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)

set(TESSIX_UI_TEXT_SOURCES
  src/text/font_data.cpp
  src/text/galley.cpp
  src/text/line_layout.cpp
  src/text/font_face.cpp
  src/text/glyph_atlas.cpp
  src/text/galley_cache.cpp
  src/text/fonts.cpp
)
set(TESSIX_UI_TEXT_LIBS Freetype::Freetype PkgConfig::TESSIX_UI_HARFBUZZ font_core text_core)
set(TESSIX_UI_TEXT_TEST_SOURCES tests/text_test.cpp)
# The text tests read the built-in fonts themselves.
set(TESSIX_UI_TEXT_TEST_LIBS font_core)
