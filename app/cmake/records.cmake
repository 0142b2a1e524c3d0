# Local records (app/records): the connection history with its time texts and CSV report, the
# host's access log and the session thumbnails, read back with the brand's PNG decoder.
add_library(app_records STATIC
  ${PROJECT_SOURCE_DIR}/app/records/records_io.cpp
  ${PROJECT_SOURCE_DIR}/app/records/time_text.cpp
  ${PROJECT_SOURCE_DIR}/app/records/history.cpp
  ${PROJECT_SOURCE_DIR}/app/records/report_csv.cpp
  ${PROJECT_SOURCE_DIR}/app/records/audit_log.cpp
  ${PROJECT_SOURCE_DIR}/app/records/thumbs.cpp
  ${PROJECT_SOURCE_DIR}/app/records/thumbs_read.cpp)
target_include_directories(app_records PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_records PUBLIC app_brand base core_common core_json core_extras core_record proto
  PkgConfig::PNG fmt::fmt)
