/*
 * Starts the service program with the X11 Ctrl+Alt+Delete sender.
 */
#include "winsvc/app/x11_sas_sender.hpp"
#include "winsvc/svc_main.hpp"

int main(int argc, char** argv) {
    return winsvc::run_program(argc, argv, winsvc::default_runtime(winsvc::load_x11_sas_sender));
}
