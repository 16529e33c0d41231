#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>
#include <type_traits>

#include "nowplaying/framework/MediaRemoteNames.h"

namespace oxmere::nowplaying {

// The run-time binding to the media framework. The framework is never linked: it is
// opened with dlopen (lazy binding) and every function and constant is looked up by
// name, so a missing library, function or constant switches off only the feature that
// needs it. A binding is a plain value over one dlopen handle: copies share it, and
// the handle is never closed (framework replies may arrive until the process ends).
//
// Where the library's exports find the framework (frameworkPath): the file
// "MediaRemote.framework/MediaRemote" next to the binary that contains this code (the
// adapter library, or a test program that links it statically). The environment
// variable OXMERE_MEDIAREMOTE_PATH, when set and not empty, names another file
// instead; it is ignored in set-user-ID and set-group-ID processes.
class MediaRemoteBinding {
 public:
  // A function type yields a pointer to it; a function-pointer type stays as it is.
  template <typename Signature>
  using FunctionPointer = std::conditional_t<std::is_function_v<Signature>, Signature*, Signature>;

  // The file the exports load the framework from (see above). Read anew on every call.
  static std::string frameworkPath();

  // The framework at `path`, opened with RTLD_LAZY; a binding that binds nothing when
  // it cannot be opened. Each call is a new dlopen (the loader counts references).
  static MediaRemoteBinding open(const std::string& path);

  // A binding over `handle` (null: nothing can be bound).
  explicit MediaRemoteBinding(void* handle = nullptr) : handle_(handle) {}

  // The dlopen handle, or null when the framework could not be opened.
  void* handle() const { return handle_; }

  // The symbol `name` of `handle` as a C function of the requested type (a function
  // type or a pointer to one), or nothing when the handle or the symbol is missing.
  template <typename Signature>
  static auto function(void* handle, const char* name) -> std::optional<FunctionPointer<Signature>> {
    void* symbol = lookup(handle, name);
    if (symbol == nullptr) return std::nullopt;
    return reinterpret_cast<FunctionPointer<Signature>>(symbol);
  }

  // A named framework function, bound with the type it is declared with.
  template <typename F>
  std::optional<F> function(const mr::Function<F>& named) const {
    return function<F>(handle_, named.name);
  }

  // The text of the framework's string constant `name` (an exported
  // `const char* const`), or nothing when the framework, the symbol or its value is
  // missing.
  std::optional<std::string> stringConstant(const char* name) const;

 private:
  static void* lookup(void* handle, const char* name);

  void* handle_;
};

}  // namespace oxmere::nowplaying
