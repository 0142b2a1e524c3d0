#pragma once
// The command line of tavrune-svc: "install [--app]", "uninstall", "run".
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "winsvc/error.hpp"
#include "winsvc/sas.hpp"
#include "winsvc/scm.hpp"

namespace winsvc {

// What differs between the installed program and a test build of it.
struct SvcRuntime {
    std::function<std::unique_ptr<ServiceManager>()> make_scm;
    std::string sas_event_name{kSasEventName};
    std::filesystem::path sas_log_path{std::string(kSasLogPath)};
    SasSenderLoader load_sas_sender;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// The manager under scm_root(), the production event name and log, the streams of the process.
SvcRuntime default_runtime(SasSenderLoader load_sas_sender);

// args are the arguments after the program name.
Status svc_main(const std::vector<std::string>& args, const SvcRuntime& rt);
// Prints a failure as "Error: ..." with its causes; 0 on success, 1 on failure.
int exit_code(const Status& result, std::ostream& err);
int run_program(int argc, char** argv, const SvcRuntime& rt);

}  // namespace winsvc
