#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/objc/Class.h"

namespace oxmere::platform::objc {

// The class run time: process-wide, shared by every shared object of the
// process, safe to use from any thread.

// The registered class with that name, or null.
Class* NSClassFromString(std::string_view name);
// The selector with that name (always succeeds; empty names give null).
SEL NSSelectorFromString(std::string_view name);
std::string NSStringFromSelector(SEL selector);

// The class method / instance method found on the class or its superclasses, or null.
Method class_getClassMethod(Class* cls, SEL selector);
Method class_getInstanceMethod(Class* cls, SEL selector);
// The type-encoding string currently reported for the method ("" for null).
std::string method_getTypeEncoding(Method method);
// The implementation of the method (null for null). It stays callable even if the
// method is removed from its class afterwards.
IMP method_getImplementation(Method method);
SEL method_getName(Method method);

// The class an object belongs to (a class object answers itself); null for null.
Class* object_getClass(const NSObject* object);
bool isClassObject(const NSObject* object);

// Whether the receiver answers the selector: class methods for a class object,
// instance methods otherwise. False for a null receiver.
bool respondsToSelector(const NSObject* receiver, SEL selector);

// Calls an implementation with the receiver, the selector and arguments. When
// the arguments do not fit what the implementation really takes (count or
// kinds), nothing is called, a misuse is recorded and a zero of the
// implementation's result kind comes back: the run time never guesses.
ReturnValue invoke(IMP implementation, NSObject* self, SEL selector, std::span<const Argument> arguments);

// Sends a message: finds the method on the receiver and invokes it. A null
// receiver answers a zero value (nothing is recorded); an unknown selector
// records a misuse and answers a zero value.
ReturnValue send(NSObject* receiver, SEL selector, std::span<const Argument> arguments);

// -performSelector: a method without arguments whose result is an object. A
// method returning something else counts as a misuse and gives null.
Ref<NSObject> performSelector(NSObject* receiver, SEL selector);

// Misuses recorded so far (wrong arguments, unknown selectors), oldest first, so
// that tests can check that a caller never called a method it should not have.
std::vector<std::string> runtimeMisuses();
void clearRuntimeMisuses();

namespace detail {
template <class A>
Argument toArgument(const A& a) {
  if constexpr (std::is_same_v<A, bool>) {
    return Argument{a};
  } else if constexpr (std::is_integral_v<A> || std::is_enum_v<A>) {
    return Argument{static_cast<int64_t>(a)};
  } else if constexpr (std::is_floating_point_v<A>) {
    return Argument{static_cast<double>(a)};
  } else if constexpr (std::is_same_v<A, NSRange>) {
    return Argument{a};
  } else if constexpr (std::is_same_v<A, std::nullptr_t>) {
    return Argument{static_cast<NSObject*>(nullptr)};
  } else if constexpr (std::is_pointer_v<A>) {
    return Argument{static_cast<NSObject*>(a)};
  } else {
    return Argument{static_cast<NSObject*>(a.get())};  // a Ref
  }
}

template <class R>
R fromReturn(ReturnValue value) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, bool>) {
    auto* b = std::get_if<bool>(&value);
    return b ? *b : false;
  } else if constexpr (std::is_integral_v<R>) {
    auto* i = std::get_if<int64_t>(&value);
    return i ? static_cast<R>(*i) : R{};
  } else if constexpr (std::is_floating_point_v<R>) {
    auto* d = std::get_if<double>(&value);
    return d ? static_cast<R>(*d) : R{};
  } else {
    auto* o = std::get_if<Ref<NSObject>>(&value);
    return o ? std::move(*o) : R{};  // R is Ref<NSObject>
  }
}
}  // namespace detail

// Typed conveniences: arguments are converted by their C++ type (bool → BOOL,
// integers → integer, floating point → double, NSRange, pointers and Refs →
// object); the result is converted to R (void, bool, an integer type, double,
// or Ref<NSObject>).
template <class R = void, class... A>
R callImplementation(IMP implementation, NSObject* self, SEL selector, const A&... args) {
  const Argument list[] = {detail::toArgument(args)..., Argument{false}};
  return detail::fromReturn<R>(invoke(implementation, self, selector, std::span(list, sizeof...(A))));
}

template <class R = void, class... A>
R msgSend(NSObject* receiver, std::string_view selector, const A&... args) {
  const Argument list[] = {detail::toArgument(args)..., Argument{false}};
  return detail::fromReturn<R>(send(receiver, NSSelectorFromString(selector), std::span(list, sizeof...(A))));
}

}  // namespace oxmere::platform::objc
