# Motion records and their steps, eased transitions and cycles, latches
# across discarded passes, and the colour blend.
set(TESSIX_KIT_ANIMATION_SOURCES
  src/animation/motion.cpp
  src/animation/transition.cpp
  src/animation/latch.cpp
  src/animation/mix_color.cpp
)
set(TESSIX_KIT_ANIMATION_TEST_SOURCES tests/animation_test.cpp)
