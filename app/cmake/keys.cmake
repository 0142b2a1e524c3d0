# Input translation of the session view: toolkit events to the host's input events.
add_library(app_keys STATIC
  ${PROJECT_SOURCE_DIR}/app/keys/map_pointer.cpp
  ${PROJECT_SOURCE_DIR}/app/keys/translate.cpp)
target_include_directories(app_keys PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_keys PUBLIC app_toolkit_core core_extras)
