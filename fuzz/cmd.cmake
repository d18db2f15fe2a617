korvane_fuzz(flags
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_flags.cpp
  LIBS korvane_cmd)
