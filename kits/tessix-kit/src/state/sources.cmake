# The kit's entries in the toolkit's memory: typed reads and writes, results
# held across discarded passes, the dialogs' records; key, input-method,
# focus, pointer and window reads; menus' navigation records; widgets'
# accessibility descriptions.
set(TESSIX_KIT_STATE_SOURCES
  src/state/shortcuts.cpp
  src/state/input.cpp
  src/state/pointer.cpp
  src/state/menu_navigation.cpp
  src/state/accessibility.cpp
)
set(TESSIX_KIT_STATE_TEST_SOURCES tests/state_test.cpp)
