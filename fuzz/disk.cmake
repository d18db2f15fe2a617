korvane_fuzz(disk
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_disk.cpp
  LIBS korvane_limits)
