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

#include "platform/foundation/Descriptors.h"

namespace oxmere::platform::smc::hwmon {
namespace {

struct Number {
  double value = 0;
  int error = 0;
};

// sysfs renders an attribute afresh for every read from offset 0, so one
// descriptor serves every later reading.
Number readNumber(int fd) {
  char text[64] = {};
  const ssize_t count = foundation::readSomeAt(fd, text, sizeof text - 1, 0);
  if (count < 0) return {0, errno};
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || !std::isfinite(value)) return {0, EIO};
  return {value, 0};
}

// The descriptor, or the file, is no longer there (the device was unbound):
// worth one fresh open, and then a look for the device elsewhere.
bool gone(int error) { return error == ENOENT || error == ENODEV || error == ESTALE || error == EBADF; }

// 0, or the errno of the refused open or write (sysfs refuses at either).
int writeNumber(const std::filesystem::path& path, long value) {
  // O_TRUNC as a shell redirection opens it: sysfs ignores it, plain files need it.
  const foundation::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return errno;
  const std::string text = std::to_string(value) + "\n";
  const ssize_t written = foundation::writeSome(fd.get(), text.data(), text.size());
  return written < 0 ? errno : (static_cast<std::size_t>(written) != text.size() ? EIO : 0);
}

std::string channelFile(const char* prefix, int channel, const char* suffix) {
  return prefix + std::to_string(channel) + suffix;
}

}  // namespace

HwmonTransport::HwmonTransport(HwmonDevice device)
    : keys_(buildKeyTable(device)),
      device_(std::make_shared<const HwmonDevice>(std::move(device))),
      modeWritten_(device_->fans.size(), 0),
      takeoverRefused_(device_->fans.size(), false) {}

HwmonDevice HwmonTransport::device() const { return *current(); }

HwmonTransport::Device HwmonTransport::current() const {
  std::lock_guard lock(mutex_);
  return device_;
}

std::string HwmonTransport::lastRefusal() const {
  std::lock_guard lock(mutex_);
  return lastRefusal_;
}

bool HwmonTransport::findAgain() {
  const Device before = current();
  auto found = findHwmonDeviceAgain(*before);
  if (!found) return false;
  // Only the same keys can stand in for the ones the helper already knows.
  const auto table = buildKeyTable(*found);
  if (table.size() != keys_.size() ||
      !std::equal(table.begin(), table.end(), keys_.begin(),
                  [](const HwmonKey& a, const HwmonKey& b) { return a.name == b.name; }))
    return false;
  std::lock_guard lock(mutex_);
  device_ = std::make_shared<const HwmonDevice>(std::move(*found));
  open_.clear();  // they belong to the directory the device left
  return true;
}

HwmonTransport::Number HwmonTransport::readKept(const std::filesystem::path& path) {
  std::shared_ptr<const OpenAttribute> kept;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = open_.find(path.native()); it != open_.end()) kept = it->second;
  }
  if (kept) {
    const auto number = readNumber(kept->fd.get());
    if (number.error == 0) return {number.value, 0};
    // A failed read drops the descriptor: the next reading opens the file again.
    {
      std::lock_guard lock(mutex_);
      if (const auto it = open_.find(path.native()); it != open_.end() && it->second == kept) open_.erase(it);
    }
    if (!gone(number.error)) return {0, number.error};
  }
  auto opened = std::make_shared<OpenAttribute>();
  opened->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened->fd) return {0, errno};
  const auto number = readNumber(opened->fd.get());
  if (number.error != 0) return {0, number.error};
  std::lock_guard lock(mutex_);
  open_[path.native()] = std::move(opened);
  return {number.value, 0};
}

HwmonTransport::Number HwmonTransport::readAttribute(Device& device, const std::string& file) {
  auto number = readKept(device->attributes / file);
  if (gone(number.error) && findAgain()) {
    device = current();
    number = readKept(device->attributes / file);
  }
  return number;
}

int HwmonTransport::writeAttribute(Device& device, const std::string& file, long value) {
  int error = writeNumber(device->attributes / file, value);
  if ((error == ENOENT || error == ENODEV) && findAgain()) {
    device = current();
    error = writeNumber(device->attributes / file, value);
  }
  return error;
}

bool HwmonTransport::present() {
  std::error_code error;
  return std::filesystem::exists(current()->attributes, error) || findAgain();
}

KernReturn HwmonTransport::answer(const Record& request, Record& reply) {
  reply = execute(request);
  return kern::success;
}

HwmonTransport::Record HwmonTransport::execute(const Record& requestBytes) {
  const SMCParamStruct request = fromBytes(requestBytes);
  SMCParamStruct reply{};
  auto answer = [&reply](std::uint8_t result) {
    reply.result = result;
    return toBytes(reply);
  };
  const std::uint8_t command = request.data8;
  if (command == SMCParamStruct::commandKeyAtIndex) {
    const std::uint32_t index = request.data32;
    if (index >= keys_.size()) return answer(smcResult::indexOutOfRange);
    reply.key = keys_[index].code;
    return answer(smcResult::success);
  }
  if (command != SMCParamStruct::commandReadKey && command != SMCParamStruct::commandWriteKey &&
      command != SMCParamStruct::commandKeyInfo)
    return answer(smcResult::badCommand);

  const std::uint32_t code = request.key;
  reply.key = code;
  const auto key =
      std::find_if(keys_.begin(), keys_.end(), [code](const HwmonKey& k) { return k.code == code; });
  if (key == keys_.end()) return answer(smcResult::keyNotFound);
  if (command == SMCParamStruct::commandKeyInfo) {
    reply.keyInfo.dataSize = key->size;
    reply.keyInfo.dataType = keyCode(key->type);
    return answer(smcResult::success);
  }
  if (request.keyInfo.dataSize != key->size) return answer(smcResult::sizeMismatch);
  reply.keyInfo.dataSize = key->size;
  if (command == SMCParamStruct::commandReadKey) return answer(read(*key, reply.bytes));
  if (!key->writable()) return answer(smcResult::notWritable);
  return answer(write(*key, request.bytes));
}

std::uint8_t HwmonTransport::read(const HwmonKey& key, std::uint8_t* bytes) {
  auto put = [&](double value) {
    const auto encoded = encodeKeyValue(key, value);
    std::copy(encoded.begin(), encoded.end(), bytes);
    return smcResult::success;
  };
  Device device = current();
  const bool macsmc = device->driver == Driver::macsmc;
  const char* file = nullptr;
  int channel = 0;
  switch (key.role) {
    case KeyRole::keyCount: return put(static_cast<double>(keys_.size()));
    case KeyRole::fanCount: return put(static_cast<double>(device->fans.size()));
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
    case KeyRole::temperature: channel = device->temperatures[key.item].channel; break;
  }
  const bool temperature = key.role == KeyRole::temperature;
  if (!temperature) channel = device->fans[key.item].channel;
  const Number number = readAttribute(
      device, channelFile(temperature ? "temp" : "fan", channel, temperature ? "_input" : file));
  if (number.error != 0) return number.error == EACCES ? smcResult::notReadable : smcResult::generalFailure;
  return put(valueFromAttribute(key.role, number.value));
}

std::uint8_t HwmonTransport::write(const HwmonKey& key, const std::uint8_t* bytes) {
  const auto value = decodeKeyValue(key, bytes);
  if (!value) return smcResult::badArgument;
  const Device device = current();
  if (key.role == KeyRole::fanMode) return writeMode(device, key.item, static_cast<std::uint8_t>(*value));
  // The drivers take whole rpm; negative values could never be a speed.
  if (*value < 0 || *value > 1e6) return smcResult::badArgument;
  return writeTarget(device, key.item, std::lround(*value));
}

std::uint8_t HwmonTransport::refused(const Device& device, const std::string& file, int error) {
  std::string cause = file + " refused: " + std::strerror(error);
  if (error == EOPNOTSUPP && device->driver == Driver::macsmc) {
    const auto parameter = readFanControlParameter(device->sysfsRoot);
    const std::string path =
        parameter ? parameter->path.string()
                  : (device->sysfsRoot / "module/macsmc_hwmon/parameters/fan_control").string();
    cause = file + " refused with EOPNOTSUPP: the driver's " + (parameter ? parameter->name : "fan_control") +
            " parameter is off, so it refuses every fan write, the hand-back included; as root: echo 1 > " +
            path;
  } else if (error == EACCES) {
    cause = file + " is read-only: the driver's fan_control parameter was not set when it loaded";
  }
  std::lock_guard lock(mutex_);
  lastRefusal_ = std::move(cause);
  return resultForErrno(error);
}

std::uint8_t HwmonTransport::writeTarget(const Device& start, std::size_t index, long rpm) {
  Device device = start;
  const HwmonFan& fan = device->fans[index];
  const bool macsmc = device->driver == Driver::macsmc;
  // applesmc takes 14-bit speeds and checks no range.
  if (!macsmc && rpm >= 0x4000) return smcResult::badArgument;
  const std::string file = channelFile("fan", fan.channel, macsmc ? "_target" : "_output");
  const int error = writeAttribute(device, file, rpm);
  if (error == 0) {
    std::lock_guard lock(mutex_);
    takeoverRefused_[index] = false;
    lastRefusal_.clear();
    return smcResult::success;
  }
  if (error == EOPNOTSUPP) {
    std::lock_guard lock(mutex_);
    if (modeWritten_[index] == 0) takeoverRefused_[index] = true;
  }
  if (error == EINVAL && macsmc) {
    // Some kernel trees turn a failed read of the range inside the write into
    // EINVAL too: a value inside the range was not refused for its value.
    const Number minimum = readAttribute(device, channelFile("fan", fan.channel, "_min"));
    const Number maximum = readAttribute(device, channelFile("fan", fan.channel, "_max"));
    const bool outside = minimum.error == 0 && maximum.error == 0 &&
                         (rpm != 0 && (rpm < minimum.value || rpm > maximum.value));
    if (!outside) {
      std::lock_guard lock(mutex_);
      lastRefusal_ = file + " refused with EINVAL for " + std::to_string(rpm) +
                     " rpm, a value inside the fan's range: the driver could not read the range";
      return smcResult::generalFailure;
    }
  }
  return refused(device, file, error);
}

std::uint8_t HwmonTransport::writeMode(const Device& start, std::size_t index, std::uint8_t mode) {
  if (mode > 1) return smcResult::badArgument;
  Device device = start;
  const HwmonFan& fan = device->fans[index];
  if (device->driver == Driver::applesmc) {
    const int error = writeAttribute(device, channelFile("fan", fan.channel, "_manual"), mode);
    return error == 0 ? smcResult::success
                      : refused(device, channelFile("fan", fan.channel, "_manual"), error);
  }
  // The driver switches modes only as a side effect of target writes: an
  // in-range value sets manual, 0 goes back. Keep the fan at its present speed.
  const Number minimum = readAttribute(device, channelFile("fan", fan.channel, "_min"));
  const Number maximum = readAttribute(device, channelFile("fan", fan.channel, "_max"));
  if (minimum.error != 0 || maximum.error != 0 || minimum.value > maximum.value)
    return smcResult::generalFailure;
  const std::string targetFile = channelFile("fan", fan.channel, "_target");
  const Number target = readAttribute(device, targetFile);
  const long low = std::lround(std::ceil(minimum.value)), high = std::lround(std::floor(maximum.value));
  const long inRange = std::clamp(target.error == 0 ? std::lround(target.value) : low, low, high);
  int error = writeAttribute(device, targetFile, inRange);
  if (error == 0 && mode == 0) error = writeAttribute(device, targetFile, 0);
  std::unique_lock lock(mutex_);
  // A target the driver never let anyone write (fan control off since boot)
  // means no one switched the fan to manual through it: it is automatic. So is
  // a fan whose takeover the driver refused before changing anything.
  if (mode == 0 && (error == EACCES || (error == EOPNOTSUPP && takeoverRefused_[index]))) {
    modeWritten_[index] = 0;
    return smcResult::success;  // still nothing to undo, should the hand-back be repeated
  }
  if (error == EOPNOTSUPP && mode == 1 && modeWritten_[index] == 0) takeoverRefused_[index] = true;
  if (error != 0) {
    // A refused hand-back may leave the fan manual (a helper that died left it
    // so, say): until one goes through, the mode reads manual, so that no
    // hand-back looks finished.
    if (mode == 0) modeWritten_[index] = 1;
    lock.unlock();
    return refused(device, targetFile, error);
  }
  modeWritten_[index] = mode;
  takeoverRefused_[index] = false;
  if (mode == 0) lastRefusal_.clear();
  return smcResult::success;
}

}  // namespace oxmere::platform::smc::hwmon
