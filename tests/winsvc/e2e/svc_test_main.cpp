// tavrune-svc as the end-to-end test runs it: the event name, the log and a file that records
// each Ctrl+Alt+Del come from the test's environment, so nothing collides with a real install.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "winsvc/sas.hpp"
#include "winsvc/svc_main.hpp"

namespace {

class RecordingSasSender final : public winsvc::SasSender {
public:
    explicit RecordingSasSender(std::string file) : file_(std::move(file)) {}
    void send_sas() override { winsvc::append_sas_log(file_, "SendSAS"); }

private:
    std::string file_;
};

const char* required(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::cerr << name << " must be set\n";
        std::exit(3);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string record = required("TAVRUNE_TEST_SAS_RECORD");
    auto rt = winsvc::default_runtime([record] { return std::make_unique<RecordingSasSender>(record); });
    rt.sas_event_name = required("TAVRUNE_TEST_SAS_EVENT");
    rt.sas_log_path = required("TAVRUNE_TEST_SAS_LOG");
    required("TAVRUNE_SCM_ROOT");
    return winsvc::run_program(argc, argv, rt);
}
