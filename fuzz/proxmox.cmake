korvane_fuzz(records
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_records.cpp
  LIBS korvane_proxmox nlohmann_json::nlohmann_json)
