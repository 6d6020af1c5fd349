# The dialog surfaces: motion, modal chrome and scrim.
set(TESSIX_KIT_DIALOGS_SOURCES
  src/dialogs/motion.cpp
  src/dialogs/chrome.cpp
  src/dialogs/sheet.cpp
)
set(TESSIX_KIT_DIALOGS_TEST_SOURCES tests/dialogs_test.cpp)
