/*
 * Converts simulated faults to text and JSON, and JSON back to faults. One name table serves both
 * directions, so the name to_json stores for a kind is the one from_json looks up, and describe
 * opens with it. The JSON carries the remaining skip and times as well as fired, so a fault that
 * is read back resumes where it stood.
 */
#include "platform/smc/simulated/SimulatedFault.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace oxmere::platform::smc {
namespace {

// The size is written out, so a new kind needs a row and a larger count. A kind without a row
// would be stored as "unknown", which from_json refuses.
constexpr std::array<std::pair<SimulatedFault::Kind, std::string_view>, 7> kindNames{{
    {SimulatedFault::Kind::failWrite, "fail-write"},
    {SimulatedFault::Kind::failRead, "fail-read"},
    {SimulatedFault::Kind::offsetRead, "offset-read"},
    {SimulatedFault::Kind::modeReadsThree, "mode-reads-3"},
    {SimulatedFault::Kind::hideKey, "hide-key"},
    {SimulatedFault::Kind::otherProgramTakesFan, "take-fan"},
    {SimulatedFault::Kind::otherProgramSetsTarget, "set-target"},
}};

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Keeps six significant digits, so 1234567 reads 1.23457e+06. This is for display only; to_json
// stores the full double.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::string_view SimulatedFault::kindName(Kind kind) {
  for (const auto& [k, name] : kindNames)
    if (k == kind) return name;
  return "unknown";
}

std::optional<SimulatedFault::Kind> SimulatedFault::kindNamed(std::string_view name) {
  for (const auto& [kind, n] : kindNames)
    if (n == name) return kind;
  return std::nullopt;
}

std::string SimulatedFault::describe() const {
  std::string text = std::string(kindName(kind));
  switch (kind) {
    case Kind::failWrite:
    case Kind::failRead:
      text += " " + key +
              (kernelReturn != 0 ? " kernel " + hex(static_cast<std::uint32_t>(kernelReturn))
                                 : " result " + hex(result));
      break;
    case Kind::offsetRead: text += " " + key + " by " + number(amount); break;
    case Kind::modeReadsThree:
    case Kind::hideKey: text += " " + key; break;
    case Kind::otherProgramTakesFan:
      text += " fan " + std::to_string(fan) + (amount > 0 ? " target " + number(amount) : "");
      break;
    case Kind::otherProgramSetsTarget:
      text += " fan " + std::to_string(fan) + " target " + number(amount);
      break;
  }
  // The counts are what is left, not what was first asked for. A failWrite on "*" with result
  // 0x10, times 2 and skip 1 reads "fail-write * result 0x10, 2 more times, after 1 passing".
  if (times) text += ", " + std::to_string(*times) + " more time" + (*times == 1 ? "" : "s");
  if (skip > 0) text += ", after " + std::to_string(skip) + " passing";
  if (at) text += ", from uptime " + number(*at);
  if (fired > 0) text += ", fired " + std::to_string(fired);
  return text;
}

void to_json(nlohmann::json& json, const SimulatedFault& fault) {
  json = nlohmann::json{{"id", fault.id},         {"kind", SimulatedFault::kindName(fault.kind)},
                        {"key", fault.key},       {"fan", fault.fan},
                        {"amount", fault.amount}, {"kernelReturn", fault.kernelReturn},
                        {"result", fault.result}, {"skip", fault.skip},
                        {"fired", fault.fired}};
  // null stands for "no limit" here and "from the start" for at; from_json treats null and a
  // missing member alike.
  json["times"] = fault.times ? nlohmann::json(*fault.times) : nlohmann::json(nullptr);
  json["at"] = fault.at ? nlohmann::json(*fault.at) : nlohmann::json(nullptr);
}

void from_json(const nlohmann::json& json, SimulatedFault& fault) {
  // kind is the one required member: a missing, non-string or unknown kind throws, while the other
  // members fall back to defaults.
  const auto kind = SimulatedFault::kindNamed(json.at("kind").get<std::string>());
  if (!kind) throw std::runtime_error("unknown fault kind " + json.at("kind").dump());
  fault.kind = *kind;
  fault.id = json.value("id", 0);
  fault.key = json.value("key", std::string());
  fault.fan = json.value("fan", 0);
  fault.amount = json.value("amount", 0.0);
  fault.kernelReturn = json.value("kernelReturn", KernReturn{0});
  fault.result = json.value("result", std::uint8_t{0});
  fault.skip = json.value("skip", 0);
  fault.fired = json.value("fired", 0);
  fault.times = json.contains("times") && !json["times"].is_null()
                    ? std::optional<int>(json["times"].get<int>())
                    : std::nullopt;
  fault.at = json.contains("at") && !json["at"].is_null() ? std::optional<double>(json["at"].get<double>())
                                                          : std::nullopt;
}

}  // namespace oxmere::platform::smc
