#pragma once
// What starts one viewer session.
#include <filesystem>
#include <memory>
#include <string>

#include "core/viewer/viewer_context.hpp"
#include "core/viewer/viewer_timings.hpp"

namespace core::account {
class AccountClient;
}

namespace core::viewer {

struct ViewerConfig {
    std::string server;             // signalling server address
    std::string target_id;          // the host's device ID as entered
    std::string password;           // the host's access password
    std::filesystem::path key_path;  // viewer.key in the configuration folder
    // Only used for the credentials of connect_request; none when nobody is signed in.
    std::shared_ptr<core::account::AccountClient> account;
    // What the host may still push (files, bytes). The tab keeps one for its life, so that its
    // reconnects count against it; none: a fresh allowance for this session.
    std::shared_ptr<core::extras::IncomingQuota> file_quota;
};

// What the program leaves at its defaults and tests replace.
struct ViewerOptions {
    ViewerTimings timings;
    ViewerContextOptions context;
    core::record::DecoderProcessOptions decoder;  // the program beside this one by default
};

}  // namespace core::viewer
