korvane_fuzz(smtp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_smtp.cpp
  LIBS korvane_mail)
