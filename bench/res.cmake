# The resource manager: a 1 MiB file preloaded in 4096-byte steps against
# one read of the whole file, and a cache hit against a handler's load.
# On machines where page faults are dear, the completed preloads measure
# glibc giving the two freed 1 MiB blocks back to the system each round; run
# with GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456
# to see the manager's own cost.
if(TARGET drelres_components)
  add_executable(bench_res ${CMAKE_CURRENT_LIST_DIR}/res_bench.cpp)
  target_include_directories(bench_res PRIVATE ${PROJECT_SOURCE_DIR}/res)
  target_link_libraries(bench_res PRIVATE drelres_components benchmark::benchmark)
endif()
