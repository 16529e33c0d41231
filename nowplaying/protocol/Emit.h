#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

// The single writer of standard output. Every message of the library is one JSON
// object written as one line (compact text plus 0x0A) straight to file descriptor 1.

// The largest picture ever decoded or encoded into an output line (12 MiB).
inline constexpr size_t maximumArtworkBytes = 12582912;

// Guards the writing of one output line. Created on first use, never destroyed.
std::mutex& emissionLock();

// The compact JSON text of an output object, without line feed. Top-level entries
// holding a non-finite floating-point number are dropped first; anything else that
// is not plain JSON (a non-object, a non-finite number at any depth, binary or
// discarded values, strings that are not valid UTF-8) gives {"error":"json"}.
std::string encodedReply(const nlohmann::json& object);

// Encodes `object` and writes it as one whole line to file descriptor 1, with no
// user-space buffer: the line is visible to the reader when emit returns. Lines from
// concurrent callers never interleave. Never fails towards the caller: when the
// reader has gone away (EPIPE) or the descriptor is unusable, the line is dropped,
// and the SIGPIPE that the write raises is consumed so the host is not killed.
void emit(const nlohmann::json& object);
