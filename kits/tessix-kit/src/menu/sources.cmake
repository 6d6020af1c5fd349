# Menus: rows, bodies with keyboard navigation, bar headings and submenus,
# and the key swallowing every kit control calls after an activation.
set(TESSIX_KIT_MENU_SOURCES src/menu/menu.cpp)
set(TESSIX_KIT_MENU_TEST_SOURCES tests/menu_test.cpp)
