#include <algorithm>
#include <cstring>

#include "platform/smc/simulated/SimulatedMachineState.h"

namespace platform::smc::simulation {

namespace {

constexpr std::size_t keyOffset = 0;
constexpr std::size_t dataSizeOffset = 28;
constexpr std::size_t dataTypeOffset = 32;
constexpr std::size_t resultOffset = 40;
constexpr std::size_t commandOffset = 42;
constexpr std::size_t indexOffset = 44;
constexpr std::size_t bytesOffset = 48;

std::uint32_t load32(const SimulatedMachine::Record& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, record.data() + offset, sizeof value);  // host byte order
  return value;
}

void store32(SimulatedMachine::Record& record, std::size_t offset, std::uint32_t value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

SimulatedMachine::Reply answer(std::uint8_t result, SimulatedMachine::Record record = {}) {
  record[resultOffset] = result;
  return {kern::success, record};
}

SimulatedMachine::Reply failure(const SimulatedFault& fault) {
  if (fault.kernelReturn != 0) return {fault.kernelReturn, {}};
  return answer(fault.result != 0 ? fault.result : smcResult::notReadable);
}

std::uint8_t applyWrite(State& state, const KeyDef& def, const std::uint8_t* bytes, double now) {
  const auto fan = static_cast<std::size_t>(def.fan);
  if (def.role == Role::fanTarget) {
    const auto value = decodeValue(def, bytes);
    if (!value || *value < 0) return smcResult::badArgument;
    state.fans[fan].target = *value;
    // While the machine drives the fan, its own target wins.
    if (automaticControlRuns(state, fan))
      state.fans[fan].target = automaticTarget(state.profile->fans[fan], state.cpuTemperature);
    return smcResult::success;
  }
  if (def.role == Role::fanMode) {
    for (std::uint32_t i = 0; i + 1 < def.size; ++i)
      if (bytes[i] != 0) return smcResult::badArgument;
    std::uint8_t mode = bytes[def.size - 1];
    if (mode > 3) return smcResult::badArgument;
    auto& entry = state.fans[fan];
    if (mode == 0 && consume(state, SimulatedFault::Kind::modeReadsThree, def.name, now)) mode = 3;
    if (isAutomatic(mode)) {
      entry.mode = mode;
      entry.manualPending = false;
      return smcResult::success;
    }
    if (state.profile->takeover == SimulatedProfile::Takeover::forced && isAutomatic(entry.mode)) {
      // The machine keeps the fan until the force-test unlock has settled.
      entry.manualPending = true;
      entry.mode = 3;
      settleForcedSwitch(state, now);
      return smcResult::success;
    }
    entry.mode = mode;
    entry.manualPending = false;
    return smcResult::success;
  }
  if (def.role == Role::forceTest) {
    const std::uint8_t value = bytes[0];
    if (value > 1) return smcResult::badArgument;
    if (value == 1 && state.forceTest == 0) state.unlockedAt = now;
    if (value == 0) {
      state.unlockedAt.reset();
      for (auto& entry : state.fans) entry.manualPending = false;
    }
    state.forceTest = value;
    settleForcedSwitch(state, now);
    return smcResult::success;
  }
  return smcResult::notWritable;
}

}  // namespace

SimulatedMachine::Reply handle(State& state, const SimulatedMachine::Record& request, double now) {
  ++state.commands;
  SimulatedMachine::Record reply{};
  const std::uint8_t command = request[commandOffset];
  if (command == 8) {
    const auto keys = visibleKeys(state, now);
    const std::uint32_t index = load32(request, indexOffset);
    if (index >= keys.size()) return answer(smcResult::indexOutOfRange);
    store32(reply, keyOffset, keys[index]->code);
    return answer(smcResult::success, reply);
  }
  if (command != 5 && command != 6 && command != 9) return answer(smcResult::badCommand);

  const std::uint32_t code = load32(request, keyOffset);
  store32(reply, keyOffset, code);
  const KeyDef* def = findKey(state, code, now);
  if (!def) return answer(smcResult::keyNotFound, reply);

  if (command == 9) {
    store32(reply, dataSizeOffset, def->size);
    store32(reply, dataTypeOffset, codeOf(def->type));
    return answer(smcResult::success, reply);
  }
  if (load32(request, dataSizeOffset) != def->size) return answer(smcResult::sizeMismatch, reply);
  store32(reply, dataSizeOffset, def->size);

  if (command == 5) {
    if (auto fault = consume(state, SimulatedFault::Kind::failRead, def->name, now)) return failure(*fault);
    double value = numericValue(state, *def, now);
    if (auto fault = consume(state, SimulatedFault::Kind::offsetRead, def->name, now)) value += fault->amount;
    const auto bytes = encodeValue(*def, value);
    std::copy(bytes.begin(), bytes.end(), reply.begin() + bytesOffset);
    return answer(smcResult::success, reply);
  }

  if (!def->writable()) return answer(smcResult::notWritable, reply);
  if (auto fault = consume(state, SimulatedFault::Kind::failWrite, def->name, now)) return failure(*fault);
  return answer(applyWrite(state, *def, request.data() + bytesOffset, now), reply);
}

}  // namespace platform::smc::simulation
