#pragma once
// Everything of the pairing and relay cryptography in one include.
#include "proto/relay/constants.hpp"
#include "proto/relay/device_key.hpp"
#include "proto/relay/mac.hpp"
#include "proto/relay/pake.hpp"
#include "proto/relay/relay_frame.hpp"
#include "proto/relay/role.hpp"
#include "proto/relay/sodium.hpp"
