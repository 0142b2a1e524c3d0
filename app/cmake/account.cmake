# Account tasks, their events and the account screens' state.
add_library(app_account_tasks STATIC
  ${PROJECT_SOURCE_DIR}/app/account/account_tasks.cpp
  ${PROJECT_SOURCE_DIR}/app/account/address_search.cpp
  ${PROJECT_SOURCE_DIR}/app/account/device_names.cpp)
target_include_directories(app_account_tasks PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_account_tasks PUBLIC core_account core_async core_common base tavrune_boost
  nlohmann_json::nlohmann_json fmt::fmt PkgConfig::ICU)
