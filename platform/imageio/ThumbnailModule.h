#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// The thumbnail module: a shared object of its own, opened with dlopen the first time
// a thumbnail is asked for, so that the image library's chain of libraries is loaded
// only by a process that makes covers. jpegThumbnail (Thumbnail.h) is its only caller.
namespace oxmere::platform::imageio {

// The module's file name; it lives next to the binary that loads it, or in ../lib
// relative to that binary's directory.
inline constexpr const char* thumbnailModuleFile = "libOxmereThumbnails.so";

// Its one entry point, with C linkage. Called only with input that passed the size
// checks of jpegThumbnail; does what jpegThumbnail promises. True with the JPEG in
// `out`, false when there is none.
inline constexpr const char* thumbnailModuleEntry = "oxmere_jpeg_thumbnail";
using ThumbnailModuleEntry = bool (*)(std::span<const std::uint8_t> bytes,
                                      const std::function<bool()>& cancelled, std::vector<std::uint8_t>& out);

}  // namespace oxmere::platform::imageio
