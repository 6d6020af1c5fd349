# The kit's entries in the toolkit's memory: typed reads and writes, results
# held across discarded passes, the dialogs' records.
set(TESSIX_KIT_STATE_SOURCES src/state/shortcuts.cpp)
set(TESSIX_KIT_STATE_TEST_SOURCES tests/state_test.cpp)
