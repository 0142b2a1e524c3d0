#pragma once
// The waits and intervals of one viewer session. The program uses the defaults; tests shorten them.
#include <chrono>

namespace core::viewer {

struct ViewerTimings {
    using ms = std::chrono::milliseconds;
    ms session_created{15'000};  // connect_request -> SessionCreated
    ms host_answer{20'000};      // ConnectAccepted / ConnectDenied, and the SDP answer
    ms approval{45'000};         // own pake_confirm -> the host's PakeConfirm
    ms connect{12'000};          // answer set -> WebRTC connected, else relay
    ms relay_hello{15'000};      // relay Hello sent -> the host's Hello
    ms ping{500};                // pings (and key-frame requests on WebRTC)
    ms stats{1'000};             // Stats and the connection checks
    ms no_video{8'000};          // WebRTC connected but nothing decoded for longer than this
    ms disconnected{8'000};      // state "disconnected" for longer than this
    ms host_silent{10'000};      // relay: nothing opened for longer than this
    ms relay_no_video{8'000};    // relay: nothing decoded for longer than this after the first video unit
    ms buffered_recheck{20};     // file queue held back while the data channel is full
    ms peer_step{10'000};        // each step of the peer connection (offer, local and remote description)
    ms gathering{10'000};        // ICE gathering of the offer's candidates
    ms channel_open{10'000};     // WebRTC connected -> the data channel open
};

}  // namespace core::viewer
