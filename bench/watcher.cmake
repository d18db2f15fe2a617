# The watcher against pvesim: a sweep over a generated cluster next to a bare
# libcurl loop, the idle service's memory and CPU time per poll, the sweep with
# guests at once against held requests (beside curl's multi interface) and in
# mode local through the pvesh front.
if(TARGET korvane_watcher AND TARGET pvesim AND TARGET korvane AND TARGET korvane_test_sim)
  korvane_bench(watcher SOURCES watcher_bench.cpp
    LIBS korvane_watcher korvane_config korvane_proxmox korvane_logging korvane_test_sim CURL::libcurl
      nlohmann_json::nlohmann_json fmt::fmt)
  add_dependencies(bench_watcher pvesim korvane)
endif()
