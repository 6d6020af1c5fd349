# Text helpers over the toolkit's layout; full lower-casing through ICU.
pkg_check_modules(TESSIX_KIT_ICU REQUIRED IMPORTED_TARGET icu-uc)
set(TESSIX_KIT_TEXT_SOURCES src/text/text.cpp)
set(TESSIX_KIT_TEXT_LIBS PkgConfig::TESSIX_KIT_ICU text_core)
set(TESSIX_KIT_TEXT_TEST_SOURCES tests/text_test.cpp)
set(TESSIX_KIT_TEXT_TEST_LIBS text_core)
