// tavrune-remote: the desktop program.
#include "app/startup.hpp"

int main(int argc, char** argv) { return app::run_main(argc, argv); }
