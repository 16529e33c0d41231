/*
 * Answers one SMC request record against the simulated machine's state. handle picks the command
 * from data8 and looks up the key, then checks size and write access in that order, which decides
 * the error a caller sees first. Reads go through numericValue and encodeValue, writes through
 * applyWrite, with injected faults consumed just before. SMC errors travel in the result byte of a
 * reply whose kernel return is success; only a fault with a kernelReturn gives a failing one, and
 * then without a record.
 */
#include <algorithm>
#include <cstring>

#include "platform/smc/simulated/SimulatedMachineState.h"

namespace oxmere::platform::smc::simulation {

namespace {

SimulatedMachine::Reply answer(std::uint8_t result, SMCParamStruct record = {}) {
  record.result = result;
  return {kern::success, toBytes(record)};
}

// kernelReturn takes precedence over result. With both zero the operation must still fail, so it
// reports notReadable, for writes too.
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
    // The mode sits in the last byte and those before it must be zero: in a two-byte key 00 01 is
    // mode 1, while 01 00 is refused.
    for (std::uint32_t i = 0; i + 1 < def.size; ++i)
      if (bytes[i] != 0) return smcResult::badArgument;
    std::uint8_t mode = bytes[def.size - 1];
    if (mode > 3) return smcResult::badArgument;
    auto& entry = state.fans[fan];
    // Consumed only when 0 is written, so other modes use up neither skip nor times.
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
    // Set only on the change from 0 to 1, so writing 1 again does not restart the settling time.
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

SimulatedMachine::Reply handle(State& state, const SimulatedMachine::Record& requestBytes, double now) {
  ++state.commands;
  const SMCParamStruct request = fromBytes(requestBytes);
  SMCParamStruct reply{};
  const std::uint8_t command = request.data8;
  if (command == SMCParamStruct::commandKeyAtIndex) {
    // The index counts visible keys only. With three keys and the second hidden, index 1 gives the
    // third and index 2 is out of range.
    const auto keys = visibleKeys(state, now);
    const std::uint32_t index = request.data32;
    if (index >= keys.size()) return answer(smcResult::indexOutOfRange);
    reply.key = keys[index]->code;
    return answer(smcResult::success, reply);
  }
  if (command != SMCParamStruct::commandReadKey && command != SMCParamStruct::commandWriteKey &&
      command != SMCParamStruct::commandKeyInfo)
    return answer(smcResult::badCommand);

  const std::uint32_t code = request.key;
  reply.key = code;
  const KeyDef* def = findKey(state, code, now);
  if (!def) return answer(smcResult::keyNotFound, reply);

  if (command == SMCParamStruct::commandKeyInfo) {
    reply.keyInfo.dataSize = def->size;
    reply.keyInfo.dataType = codeOf(def->type);
    return answer(smcResult::success, reply);
  }
  if (request.keyInfo.dataSize != def->size) return answer(smcResult::sizeMismatch, reply);
  reply.keyInfo.dataSize = def->size;

  if (command == SMCParamStruct::commandReadKey) {
    // Checked before offsetRead, so a read that fails does not count against an offset fault.
    if (auto fault = consume(state, SimulatedFault::Kind::failRead, def->name, now)) return failure(*fault);
    double value = numericValue(state, *def, now);
    if (auto fault = consume(state, SimulatedFault::Kind::offsetRead, def->name, now)) value += fault->amount;
    const auto bytes = encodeValue(*def, value);
    std::copy(bytes.begin(), bytes.end(), reply.bytes);
    return answer(smcResult::success, reply);
  }

  if (!def->writable()) return answer(smcResult::notWritable, reply);
  // Comes after the size and writable checks, so a refused write does not use up the fault.
  if (auto fault = consume(state, SimulatedFault::Kind::failWrite, def->name, now)) return failure(*fault);
  return answer(applyWrite(state, *def, request.bytes, now), reply);
}

}  // namespace oxmere::platform::smc::simulation
