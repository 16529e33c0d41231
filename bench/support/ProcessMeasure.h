#pragma once
// Wall time and peak memory of work run in a fresh child process, so that one
// measurement's high-water mark never hides another's.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// On a machine shared with other work, wall time grows with the load while the CPU
// time a measurement used (user plus system) mostly does not: both are reported.
struct Figures {
  double seconds = 0;
  double extraMiB = 0;
  double cpuSeconds = 0;
};

inline double cpuSeconds(const rusage& usage) {
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

inline double cpuSecondsOfSelf() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// Runs `prepare` then `work` in a child with stdout on /dev/null. The figure is the
// work's time and the growth of peak memory past what `prepare` left resident.
inline Figures inChild(const std::function<void()>& prepare, const std::function<void()>& work) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    prepare();
    const double before = peakResidentMiB();
    const double cpuBefore = cpuSecondsOfSelf();
    const auto start = std::chrono::steady_clock::now();
    work();
    Figures f{secondsSince(start), peakResidentMiB() - before, cpuSecondsOfSelf() - cpuBefore};
    if (write(pipeFds[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  Figures f{};
  const bool got = read(pipeFds[0], &f, sizeof f) == sizeof f;
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measured child failed\n");
    std::exit(1);
  }
  return f;
}

// Runs a program with stdin from `input` (empty: /dev/null) and stdout on /dev/null.
// Returns its wall time and its whole peak memory.
inline Figures program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input = {}) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {secondsSince(start), usage.ru_maxrss / 1024.0, cpuSeconds(usage)};
}

// The fastest of `runs` measurements; memory from the run with the lowest peak.
inline Figures best(int runs, const std::function<Figures()>& measure) {
  Figures out = measure();
  for (int i = 1; i < runs; ++i) {
    const Figures f = measure();
    if (f.seconds < out.seconds) out.seconds = f.seconds;
    if (f.extraMiB < out.extraMiB) out.extraMiB = f.extraMiB;
    if (f.cpuSeconds < out.cpuSeconds) out.cpuSeconds = f.cpuSeconds;
  }
  return out;
}

// Share of the machine busy with other work, from the one-minute load average.
inline std::string loadNote() {
  double load[1] = {0};
  getloadavg(load, 1);
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f on %ld cores", load[0], sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

}  // namespace bench
