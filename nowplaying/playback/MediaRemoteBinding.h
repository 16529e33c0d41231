#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>
#include <type_traits>

#include "nowplaying/framework/MediaRemoteNames.h"

// The run-time binding to the media framework. The framework is never linked: it is
// opened with dlopen (lazy binding) and every function and constant is looked up by
// name, so a missing library, function or constant switches off only the feature that
// needs it.
//
// Location: the file "MediaRemote.framework/MediaRemote" next to the binary that
// contains this code (the adapter library, or a test program that links it
// statically). The environment variable OXMERE_MEDIAREMOTE_PATH, when set and not
// empty, names another file instead; it is ignored in set-user-ID and set-group-ID
// processes.
class MediaRemoteBinding {
 public:
  // A function type yields a pointer to it; a function-pointer type stays as it is.
  template <typename Signature>
  using FunctionPointer = std::conditional_t<std::is_function_v<Signature>, Signature*, Signature>;

  // The file the framework is loaded from (see above). Read anew on every call.
  static std::string frameworkPath();

  // Opens the framework at frameworkPath() with RTLD_LAZY, or gives nullptr. Each call
  // is a new dlopen (the loader counts references), for modules that keep their own.
  static void* open();

  // The process-wide handle: open() done once, on first use, thread-safe. nullptr when
  // the framework could not be opened; it is not retried.
  static void* handle();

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
  static std::optional<F> function(void* handle, const mr::Function<F>& named) {
    return function<F>(handle, named.name);
  }
  template <typename F>
  static std::optional<F> function(const mr::Function<F>& named) {
    return function(handle(), named);
  }

  // The text of the framework's string constant `name` (an exported
  // `const char* const`), or nothing when the framework, the symbol or its value is
  // missing. Uses handle().
  static std::optional<std::string> stringConstant(const char* name);

 private:
  static void* lookup(void* handle, const char* name);
};
