# The client-side window chrome: window buttons, hairline and resize zones.
set(TESSIX_KIT_WINDOW_SOURCES src/window/window.cpp)
# Its tests are in tests/dialogs_test.cpp.
