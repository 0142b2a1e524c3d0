/*
 * Turns the command line into one of three actions and its result into an exit code. run_program
 * collects the arguments, svc_main picks the command, and exit_code prints any failure. Manager
 * creation, SAS settings and output streams come from SvcRuntime, so the same path can run with
 * substitutes.
 */
#include "winsvc/svc_main.hpp"

#include <iostream>
#include <thread>

#include "winsvc/config.hpp"
#include "winsvc/constants.hpp"
#include "winsvc/dispatcher.hpp"
#include "winsvc/install.hpp"
#include "winsvc/service.hpp"
#include "winsvc/sessions.hpp"

namespace winsvc {
namespace {

Status run_command(const SvcRuntime& rt) {
    // `rt` is captured by reference and must outlive the dispatcher call. The objects built inside
    // are lent to run_service by reference and last until it returns.
    return start_service_dispatcher(kServiceName, [&rt](std::vector<std::string> args, ServiceHost& host) {
        auto sessions = make_file_session_source(sessions_file());
        ProcessHostControl control(*sessions);
        ExecProgramRunner runner;
        SasListenerOptions listener{rt.sas_event_name, rt.sas_log_path, rt.load_sas_sender, nullptr};
        const ServiceDeps deps{
            *sessions,
            control,
            [&] { adopt_disconnected_session(*sessions, runner); },
            // Never joined: it lives as long as the process and owns copies of what it uses.
            [listener] { std::thread(sas_thread_main, listener).detach(); },
        };
        run_service(std::move(args), host, deps);
    });
}

}  // namespace

SvcRuntime default_runtime(SasSenderLoader load_sas_sender) {
    SvcRuntime rt;
    rt.make_scm = [] { return make_file_service_manager(scm_root()); };
    rt.load_sas_sender = std::move(load_sas_sender);
    rt.out = &std::cout;
    rt.err = &std::cerr;
    return rt;
}

Status svc_main(const std::vector<std::string>& args, const SvcRuntime& rt) {
    const std::string first = args.empty() ? std::string() : args[0];
    if (first == "install") {
        // The flag counts only as the second argument; other extra words are ignored.
        const bool app_mode = args.size() >= 2 && args[1] == "--app";
        auto scm = rt.make_scm();
        const InstallDeps deps{
            *scm,
            current_exe_path,
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
            secure_config_dir,
            [] { (void)set_sas_policy(); },
            *rt.out,
        };
        return install_service(app_mode, deps);
    }
    if (first == "uninstall") {
        auto scm = rt.make_scm();
        return uninstall_service(*scm, *rt.out);
    }
    if (first == "run") return run_command(rt);
    *rt.err << kUsageLine << "\n" << fmt::format("config: {}\n", config_path().string());
    // An absent or unknown command prints the usage and the config path to the error stream, yet
    // counts as success, so the exit code is 0.
    return {};
}

int exit_code(const Status& result, std::ostream& err) {
    if (result) return 0;
    err << error_report(result.error());
    err.flush();
    return 1;
}

int run_program(int argc, char** argv, const SvcRuntime& rt) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const Status result = svc_main(args, rt);
    // Flushed before exit_code writes, so normal output comes ahead of the error text when both
    // streams share a terminal.
    rt.out->flush();
    return exit_code(result, *rt.err);
}

}  // namespace winsvc
