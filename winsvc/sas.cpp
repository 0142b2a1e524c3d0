/*
 * Creates a named semaphore, then turns posts on it into calls of the sender, one per burst. The
 * log is written along the way, and its failures do not stop the loop.
 */
#include "winsvc/sas.hpp"

#include <cerrno>

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include "winsvc/error.hpp"

namespace winsvc {

// O_NOFOLLOW refuses a symbolic link as the log file. Message and line feed go out in one write,
// so appended lines are not split between two calls.
void append_sas_log(const std::filesystem::path& log_path, std::string_view message) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return;
    const std::string line = std::string(message) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void sas_listener(const SasListenerOptions& options) {
    // A leftover of an earlier run would carry its old count (and maybe another owner).
    ::sem_unlink(options.event_name.c_str());
    sem_t* event = ::sem_open(options.event_name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (event == SEM_FAILED) {
        append_sas_log(options.log_path, "CreateEvent: " + os_error_text(errno));
        return;
    }
    append_sas_log(options.log_path, "listener up");
    auto sender = options.load_sender ? options.load_sender() : nullptr;
    if (!sender) return;
    auto stopped = [&] { return options.stop && options.stop->load(); };
    while (!stopped()) {
        if (::sem_wait(event) != 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Signals are not counted: whatever arrived meanwhile asks for this one sequence.
        while (::sem_trywait(event) == 0) {
        }
        // The post that accompanies a stop only wakes the loop and must not send a sequence.
        if (stopped()) break;
        append_sas_log(options.log_path, "SAS signalled");
        sender->send_sas();
    }
    ::sem_close(event);
}

void sas_thread_main(SasListenerOptions options) { sas_listener(options); }

}  // namespace winsvc
