# The account (app/account): the account tasks and their events, the account screens' state, the
# device names and the address-book search (folded with ICU).
add_library(app_account STATIC
  ${PROJECT_SOURCE_DIR}/app/account/account_tasks.cpp
  ${PROJECT_SOURCE_DIR}/app/account/address_search.cpp
  ${PROJECT_SOURCE_DIR}/app/account/device_names.cpp)
target_include_directories(app_account PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_account PUBLIC app_records core_account core_async core_common base tavrune_boost
  nlohmann_json::nlohmann_json fmt::fmt PkgConfig::ICU)
