# Decoding a large task list, and GETs through APIClient against a bare
# libcurl loop on the same local server.
if(TARGET korvane_proxmox)
  korvane_bench(proxmox_decode SOURCES proxmox_decode.cpp LIBS korvane_proxmox)

  # Debian's cpp-httplib is a compiled library built with OpenSSL support.
  find_library(KORVANE_PROXMOX_BENCH_HTTPLIB NAMES cpp-httplib)
  if(KORVANE_PROXMOX_BENCH_HTTPLIB)
    korvane_bench(proxmox_api SOURCES proxmox_api.cpp
      LIBS korvane_proxmox CURL::libcurl fmt::fmt ${KORVANE_PROXMOX_BENCH_HTTPLIB} OpenSSL::SSL OpenSSL::Crypto)
  endif()
endif()
