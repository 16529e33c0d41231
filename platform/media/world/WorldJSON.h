#pragma once

// The scenario JSON form's decoders, shared by scenario files and control
// requests. Each throws std::invalid_argument with the message a client sees.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/world/MediaWorld.h"

namespace oxmere::platform::media::world_json {

[[noreturn]] void bad(const std::string& what);

// The member `key` of an object, or null when it has none.
const nlohmann::json* member(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<double> optionalNumber(const nlohmann::json& object, const char* key);
int32_t pidOf(const nlohmann::json& v);
// `v` itself; refuses anything but an object, naming it `what`.
const nlohmann::json& object(const nlohmann::json& v, const char* what);
void checkFunctionName(const std::string& name);

MediaItem itemFrom(const nlohmann::json& v);
std::vector<MediaItem> itemsFrom(const nlohmann::json& v);
MediaPlayer playerFrom(const nlohmann::json& v);
// Refuses keys that are not player settings.
void checkSettings(const nlohmann::json& v);
// Changes only the settings that `v` names.
void applySettings(MediaPlayer& p, const nlohmann::json& v);
MediaApplication applicationFrom(const nlohmann::json& v);
std::vector<MediaClientSpec> clientsFrom(const nlohmann::json& v);
FunctionBehaviour behaviourFrom(const nlohmann::json& v);
RuntimeFault faultFrom(const nlohmann::json& v);

}  // namespace oxmere::platform::media::world_json
