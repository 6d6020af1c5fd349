# The icons drawn from code: the path primitives and the ten family painters.
set(TESSIX_KIT_ICONS_SOURCES
  src/icons/icon_path.cpp
  src/icons/family_files.cpp
  src/icons/families.cpp
)
set(TESSIX_KIT_ICONS_TEST_SOURCES tests/icons_test.cpp)
