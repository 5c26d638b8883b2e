#pragma once
// Masking keys for the frames we send (RFC 6455 Section 5.3: each key must be unpredictable to
// the network, so it comes from a strong entropy source). They are taken from the operating
// system's random source, the same one that makes our request ids, a few kilobytes per call so
// that a key costs a copy, not a system call.

#include <cstdint>

#include "common/result.hpp"

namespace sb {

// The next masking key. Fails when the random source does. Callable from any thread.
common::Status NextMaskKey(std::uint32_t& key);

}  // namespace sb
