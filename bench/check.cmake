# -check against pvesim: calls and wall time of the program next to a run
# whose checks share nothing, in mode local and mode api.
if(TARGET korvane_cmd AND TARGET pvesim AND TARGET korvane AND TARGET korvane_test_sim)
  korvane_bench(check SOURCES check_bench.cpp
    LIBS korvane_cmd korvane_advice korvane_config korvane_proxmox korvane_test_sim nlohmann_json::nlohmann_json
      CURL::libcurl fmt::fmt)
  add_dependencies(bench_check pvesim korvane)
endif()
