korvane_fuzz(config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_config.cpp
  LIBS korvane_config)
