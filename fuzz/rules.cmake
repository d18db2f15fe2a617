korvane_fuzz(plan
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_plan.cpp
  LIBS korvane_rules)
