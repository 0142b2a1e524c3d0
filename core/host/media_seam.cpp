/*
 * Binds the default media session to the one host_media_session builds.
 */
#include "core/host/media_seam.hpp"

#include "core/host/media_session.hpp"

namespace core::host {

MediaSession default_media_session() { return host_media_session(); }

}  // namespace core::host
