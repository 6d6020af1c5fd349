# The painting primitives: painter wrappers, composed surface painters,
# colour helpers, value texts and tone tiles.
set(TESSIX_KIT_PRIMITIVES_SOURCES src/primitives/primitives.cpp)
set(TESSIX_KIT_PRIMITIVES_TEST_SOURCES tests/primitives_test.cpp)
