#include "platform/smc/hwmon/HwmonTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::smc::hwmon {
namespace {

constexpr std::size_t keyOffset = 0, dataSizeOffset = 28, dataTypeOffset = 32, resultOffset = 40,
                      commandOffset = 42, indexOffset = 44, bytesOffset = 48;

std::uint32_t load32(const HwmonTransport::Record& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

void store32(HwmonTransport::Record& record, std::size_t offset, std::uint32_t value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

// A numeric attribute, or the errno of the failed read.
struct Number {
  double value = 0;
  int error = 0;
};

Number readNumber(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, errno};
  char text[64] = {};
  const ssize_t count = ::read(fd, text, sizeof text - 1);
  const int error = errno;
  ::close(fd);
  if (count < 0) return {0, error};
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || !std::isfinite(value)) return {0, EIO};
  return {value, 0};
}

// 0, or the errno of the refused open or write (sysfs refuses at either).
int writeNumber(const std::filesystem::path& path, long value) {
  // O_TRUNC as a shell redirection opens it: sysfs ignores it, plain files need it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::string text = std::to_string(value) + "\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = written < 0 ? errno : (static_cast<std::size_t>(written) != text.size() ? EIO : 0);
  ::close(fd);
  return error;
}

std::string channelFile(const char* prefix, int channel, const char* suffix) {
  return prefix + std::to_string(channel) + suffix;
}

}  // namespace

HwmonTransport::HwmonTransport(HwmonDevice device)
    : device_(std::move(device)), keys_(buildKeyTable(device_)), modeWritten_(device_.fans.size(), 0) {}

bool HwmonTransport::present() {
  std::error_code error;
  return std::filesystem::exists(device_.attributes, error);
}

KernReturn HwmonTransport::answer(const Record& request, Record& reply) {
  reply = execute(request);
  return kern::success;
}

HwmonTransport::Record HwmonTransport::execute(const Record& request) {
  Record reply{};
  auto answer = [&reply](std::uint8_t result) {
    reply[resultOffset] = result;
    return reply;
  };
  const std::uint8_t command = request[commandOffset];
  if (command == 8) {
    const std::uint32_t index = load32(request, indexOffset);
    if (index >= keys_.size()) return answer(smcResult::indexOutOfRange);
    store32(reply, keyOffset, keys_[index].code);
    return answer(smcResult::success);
  }
  if (command != 5 && command != 6 && command != 9) return answer(smcResult::badCommand);

  const std::uint32_t code = load32(request, keyOffset);
  store32(reply, keyOffset, code);
  const auto key =
      std::find_if(keys_.begin(), keys_.end(), [code](const HwmonKey& k) { return k.code == code; });
  if (key == keys_.end()) return answer(smcResult::keyNotFound);
  if (command == 9) {
    store32(reply, dataSizeOffset, key->size);
    store32(reply, dataTypeOffset, keyCode(key->type));
    return answer(smcResult::success);
  }
  if (load32(request, dataSizeOffset) != key->size) return answer(smcResult::sizeMismatch);
  store32(reply, dataSizeOffset, key->size);
  if (command == 5) return answer(read(*key, reply.data() + bytesOffset));
  if (!key->writable()) return answer(smcResult::notWritable);
  return answer(write(*key, request.data() + bytesOffset));
}

std::uint8_t HwmonTransport::read(const HwmonKey& key, std::uint8_t* bytes) {
  auto put = [&](double value) {
    const auto encoded = encodeKeyValue(key, value);
    std::copy(encoded.begin(), encoded.end(), bytes);
    return smcResult::success;
  };
  const bool macsmc = device_.driver == Driver::macsmc;
  const char* file = nullptr;
  int channel = 0;
  switch (key.role) {
    case KeyRole::keyCount: return put(static_cast<double>(keys_.size()));
    case KeyRole::fanCount: return put(static_cast<double>(device_.fans.size()));
    case KeyRole::fanMode:
      if (macsmc) {
        std::lock_guard lock(mutex_);
        return put(modeWritten_[key.item]);
      }
      file = "_manual";
      break;
    case KeyRole::fanActual: file = "_input"; break;
    case KeyRole::fanMinimum: file = "_min"; break;
    case KeyRole::fanMaximum: file = "_max"; break;
    case KeyRole::fanTarget: file = macsmc ? "_target" : "_output"; break;
    case KeyRole::temperature: channel = device_.temperatures[key.item].channel; break;
  }
  const bool temperature = key.role == KeyRole::temperature;
  if (!temperature) channel = device_.fans[key.item].channel;
  const Number number = readNumber(
      attribute(channelFile(temperature ? "temp" : "fan", channel, temperature ? "_input" : file)));
  if (number.error != 0) return number.error == EACCES ? smcResult::notReadable : smcResult::generalFailure;
  return put(valueFromAttribute(key.role, number.value));
}

std::uint8_t HwmonTransport::write(const HwmonKey& key, const std::uint8_t* bytes) {
  const auto value = decodeKeyValue(key, bytes);
  if (!value) return smcResult::badArgument;
  const HwmonFan& fan = device_.fans[key.item];
  if (key.role == KeyRole::fanMode) return writeMode(fan, key.item, static_cast<std::uint8_t>(*value));
  // The drivers take whole rpm; negative values could never be a speed.
  if (*value < 0 || *value > 1e6) return smcResult::badArgument;
  const char* file = device_.driver == Driver::macsmc ? "_target" : "_output";
  const int error = writeNumber(attribute(channelFile("fan", fan.channel, file)), std::lround(*value));
  return error == 0 ? smcResult::success : resultForErrno(error);
}

std::uint8_t HwmonTransport::writeMode(const HwmonFan& fan, std::size_t index, std::uint8_t mode) {
  if (mode > 1) return smcResult::badArgument;
  if (device_.driver == Driver::applesmc) {
    const int error = writeNumber(attribute(channelFile("fan", fan.channel, "_manual")), mode);
    return error == 0 ? smcResult::success : resultForErrno(error);
  }
  // The driver switches modes only as a side effect of target writes: an
  // in-range value sets manual, 0 goes back. Keep the fan at its present speed.
  const Number minimum = readNumber(attribute(channelFile("fan", fan.channel, "_min")));
  const Number maximum = readNumber(attribute(channelFile("fan", fan.channel, "_max")));
  if (minimum.error != 0 || maximum.error != 0 || minimum.value > maximum.value)
    return smcResult::generalFailure;
  const Number target = readNumber(attribute(channelFile("fan", fan.channel, "_target")));
  const long low = std::lround(std::ceil(minimum.value)), high = std::lround(std::floor(maximum.value));
  const long inRange = std::clamp(target.error == 0 ? std::lround(target.value) : low, low, high);
  const auto targetFile = attribute(channelFile("fan", fan.channel, "_target"));
  int error = writeNumber(targetFile, inRange);
  if (error == 0 && mode == 0) error = writeNumber(targetFile, 0);
  // A target the driver never let anyone write (fan control off since boot)
  // means no one switched the fan to manual through it: it is automatic.
  if (error == EACCES && mode == 0) error = 0;
  if (error != 0) return resultForErrno(error);
  std::lock_guard lock(mutex_);
  modeWritten_[index] = mode;
  return smcResult::success;
}

}  // namespace platform::smc::hwmon
