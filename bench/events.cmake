# Events dispatched per second: the event manager's queue and drain against
# SDL2's SDL_PushEvent/SDL_PollEvent, both delivering to two native receivers.
# Run with SDL_VIDEODRIVER=dummy. events_bench.py compares the Python side
# with pygame.
find_package(SDL2 REQUIRED)
add_executable(events_bench ${CMAKE_CURRENT_LIST_DIR}/events_bench.cpp)
target_link_libraries(events_bench PRIVATE drelevents_components benchmark::benchmark SDL2::SDL2)
target_include_directories(events_bench PRIVATE ${PROJECT_SOURCE_DIR}/events)
