korvane_fuzz(services
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_services.cpp
  LIBS korvane_services)
