# The dialog surfaces (motion, modal chrome and scrim, sheet, modal) and the
# kit's dialogs: decision and startup, about, shortcuts.
set(TESSIX_KIT_DIALOGS_SOURCES
  src/dialogs/motion.cpp
  src/dialogs/chrome.cpp
  src/dialogs/sheet.cpp
  src/dialogs/dialog_draw.cpp
  src/dialogs/modal.cpp
  src/dialogs/startup.cpp
  src/dialogs/about.cpp
  src/dialogs/shortcuts.cpp
)
set(TESSIX_KIT_DIALOGS_TEST_SOURCES tests/dialogs_test.cpp)
