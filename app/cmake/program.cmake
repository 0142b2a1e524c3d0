# The desktop program tavrune-remote: the frame (app_shell) and, through it, every other app library.
add_executable(tavrune-remote ${PROJECT_SOURCE_DIR}/app/main.cpp)
target_link_libraries(tavrune-remote PRIVATE app_shell)
