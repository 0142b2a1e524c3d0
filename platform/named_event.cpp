/*
 * Posts once to an existing semaphore; the count persists, so a post before the wait still counts.
 */
#include "platform/named_event.hpp"

#include <fcntl.h>
#include <semaphore.h>

#include <string>

namespace platform {

bool set_named_event(std::string_view name) {
    const std::string n(name);
    sem_t* sem = sem_open(n.c_str(), 0);
    if (sem == SEM_FAILED) return false;
    sem_post(sem);
    sem_close(sem);
    return true;
}

}  // namespace platform
