korvane_fuzz(state
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_state.cpp
  LIBS korvane_watcher)
