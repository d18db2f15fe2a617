korvane_fuzz(duration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_duration.cpp
  LIBS korvane_base)
korvane_fuzz(quote
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_quote.cpp
  LIBS korvane_base)
