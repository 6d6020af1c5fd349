# The kit's widgets: buttons and the controls built on them.
set(TESSIX_KIT_COMPONENTS_SOURCES
  src/components/buttons.cpp
  src/components/text_field.cpp
  src/components/select.cpp
  src/components/toggles.cpp
)
set(TESSIX_KIT_COMPONENTS_TEST_SOURCES tests/components_test.cpp)
# Progress, cards, split panes, callouts, settings rows and the status bar.
list(APPEND TESSIX_KIT_COMPONENTS_SOURCES src/components/progress.cpp)
list(APPEND TESSIX_KIT_COMPONENTS_TEST_SOURCES tests/widgets_test.cpp)
list(APPEND TESSIX_KIT_COMPONENTS_SOURCES src/components/card.cpp src/components/split_pane.cpp)
list(APPEND TESSIX_KIT_COMPONENTS_SOURCES src/components/callout.cpp)
list(APPEND TESSIX_KIT_COMPONENTS_SOURCES src/components/settings_row.cpp)
list(APPEND TESSIX_KIT_COMPONENTS_SOURCES src/components/status_bar.cpp)
