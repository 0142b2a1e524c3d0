#include "platform/file_picker.hpp"

#include <string_view>

#include "platform/desktop_user.hpp"
#include "platform/process.hpp"

namespace platform {

std::string zenity_filter_argument(const FileFilter& filter) {
    const std::string glob = filter.pattern == "*.*" ? std::string("*") : filter.pattern;
    return "--file-filter=" + filter.name + " | " + glob;
}

std::vector<std::filesystem::path> ZenityFilePicker::pick_files(const std::vector<FileFilter>& filters) {
    // No one at the desktop to pick: answered as a cancelled dialog.
    if (desktop_refusal("zenity")) return {};
    const auto zenity = find_program("zenity");
    if (!zenity) return {};
    // One path a line: blanks and quotes stay inside a path.
    std::vector<std::string> args = {"--file-selection", "--multiple", "--separator=\n"};
    for (const auto& f : filters) args.push_back(zenity_filter_argument(f));
    // The dialog shows the files of the person at the desktop, with their rights.
    auto run = desktop_user()->run_program(*zenity, args);
    if (!run || run->exit_code != 0) return {};
    std::vector<std::filesystem::path> paths;
    std::string_view rest = run->output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (!line.empty()) paths.emplace_back(std::string(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return paths;
}

std::shared_ptr<FilePicker> system_file_picker() {
    static const auto picker = std::make_shared<ZenityFilePicker>();
    return picker;
}

}  // namespace platform
