# Account tasks, their events and the account screens' state.
add_library(app_account_tasks STATIC
  ${PROJECT_SOURCE_DIR}/app/account_ui/account_tasks.cpp)
target_include_directories(app_account_tasks PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_account_tasks PUBLIC core_account core_async core_common base tavrune_boost
  nlohmann_json::nlohmann_json fmt::fmt)
