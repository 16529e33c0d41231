#pragma once

#include <string>

namespace oxmere::fanctl {

// Why a helper admitting only `admitted` would turn away a client running `self`,
// checked the way the helper checks a peer: the same file (canonical path and inode),
// a regular file owned by root and writable by neither group nor others. The answer
// names the failing condition and its fix; when every condition holds it says so.
std::string admissionDiagnosis(const std::string& self, const std::string& admitted);

// This program's own executable file.
std::string runningExecutable();

}  // namespace oxmere::fanctl
