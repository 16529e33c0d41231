#pragma once

// A program an ordinary user can run wherever the checkout lives (a clone in a
// private directory cannot be entered by that user): a copy in a directory of
// the test's, with the libraries it loads from the build tree copied beside it,
// found as the dynamic loader resolves them.
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/PrivateRun.h"

namespace testsupport {

struct ReachableProgram {
  std::string path;
  std::vector<std::string> environment;  // what the copy needs to find its libraries
};

// Copies `program` into `home` (created, readable by all); the libraries under
// `buildDirectory` that it loads go to `home`/lib. An empty path when the
// libraries cannot be listed.
inline ReachableProgram reachableCopy(const std::string& program, const std::string& home,
                                      const std::string& buildDirectory) {
  namespace fs = std::filesystem;
  const std::string libraries = home + "/lib";
  fs::create_directories(libraries);
  const std::string listing = home + "/loaded-libraries";
  const pid_t tracer =
      spawn({{program}, {"LD_TRACE_LOADED_OBJECTS=1"}, listing, -1, std::nullopt, std::nullopt});
  int status = 0;
  if (::waitpid(tracer, &status, 0) != tracer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  // Lines read "name => /path (0x...)".
  std::istringstream lines(readFile(listing));
  std::string line;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" => ");
    const auto address = line.rfind(" (");
    if (arrow == std::string::npos || address == std::string::npos || address < arrow) continue;
    const std::string path = line.substr(arrow + 4, address - arrow - 4);
    if (!path.starts_with(buildDirectory + "/")) continue;
    fs::copy_file(path, libraries + "/" + fs::path(path).filename().string(),
                  fs::copy_options::overwrite_existing);
  }
  const std::string copy = home + "/" + fs::path(program).filename().string();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  return {copy, {"LD_LIBRARY_PATH=" + libraries}};
}

}  // namespace testsupport
