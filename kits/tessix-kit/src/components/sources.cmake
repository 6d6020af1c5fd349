# The kit's widgets: buttons and the controls built on them.
set(TESSIX_KIT_COMPONENTS_SOURCES
  src/components/buttons.cpp
  src/components/text_field.cpp
)
set(TESSIX_KIT_COMPONENTS_TEST_SOURCES tests/components_test.cpp)
