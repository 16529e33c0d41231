#include "tools/fanctl/Admission.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace fanctl {
namespace {

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string admissionDiagnosis(const std::string& self, const std::string& admitted) {
  const std::string rebuild =
      "or configure the build with -DOXMERE_ADMITTED_CLIENT=<installed fanctl> and "
      "reinstall the helper";
  const auto admittedPath = canonical(admitted);
  struct stat admittedFile {};
  if (!admittedPath || ::stat(admittedPath->c_str(), &admittedFile) != 0)
    return "the admitted client program " + admitted + " does not exist: install fanctl there, " + rebuild;
  const auto selfPath = canonical(self);
  struct stat selfFile {};
  if (!selfPath || ::stat(selfPath->c_str(), &selfFile) != 0 || *selfPath != *admittedPath ||
      selfFile.st_dev != admittedFile.st_dev || selfFile.st_ino != admittedFile.st_ino) {
    return "this program (" + self + ") is not the admitted client program " + admitted + ": run " +
           admitted + " instead, " + rebuild;
  }
  if (!S_ISREG(admittedFile.st_mode))
    return "the admitted client program " + admitted + " is not a regular file";
  if (admittedFile.st_uid != 0)
    return "the admitted client program " + admitted + " is owned by uid " +
           std::to_string(admittedFile.st_uid) + ", not root: as root, run chown root " + admitted;
  if ((admittedFile.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the admitted client program " + admitted + " is writable by its group or others (mode " +
           octal(admittedFile.st_mode) + "): as root, run chmod go-w " + admitted;
  return "this program is the admitted client program " + admitted +
         ", owned by root and writable by no one else; the running helper may admit another path (it was "
         "built "
         "separately) or it stopped";
}

std::string runningExecutable() {
  char target[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return "/proc/self/exe";
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace fanctl
