# The updater's start gate and the start of a downloaded installer.
add_library(app_updater STATIC
  ${PROJECT_SOURCE_DIR}/app/updater/updater.cpp)
target_include_directories(app_updater PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_updater PUBLIC core_update core_common platform base tavrune_boost fmt::fmt)
