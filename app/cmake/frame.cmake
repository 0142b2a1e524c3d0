# The event pump and the window frame of the application state.
add_library(app_frame STATIC
  ${PROJECT_SOURCE_DIR}/app/pump.cpp
  ${PROJECT_SOURCE_DIR}/app/frame.cpp)
target_include_directories(app_frame PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_frame PUBLIC app_shell)
