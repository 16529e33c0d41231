#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/objc/NSObject.h"

namespace oxmere::platform::objc {

struct NSRange {
  uint64_t location = 0;
  uint64_t length = 0;
  friend bool operator==(const NSRange&, const NSRange&) = default;
};

// An interned selector name: equal names give the same pointer.
struct Selector {
  std::string name;
};
using SEL = const Selector*;

// The kinds of values a method takes or returns, with their encoding letters:
// v (nothing), @ (object), B (BOOL), i (int), q (long long), d (double),
// {_NSRange=QQ} (a range).
enum class TypeKind { Void, Object, Bool, Int32, Int64, Double, Range };

// One argument of a call. Integers of any width travel as int64_t.
using Argument = std::variant<NSObject*, bool, int64_t, double, NSRange>;
// The result of a call: nothing, an object (possibly null), a BOOL, an integer or a double.
using ReturnValue = std::variant<std::monostate, Ref<NSObject>, bool, int64_t, double>;

// What a method really takes and returns. encoding() is the type-encoding
// string the run time reports for it unless a different one was set, e.g.
// "v20@0:8B16" for a method taking one BOOL and returning nothing.
struct Signature {
  TypeKind result = TypeKind::Void;
  std::vector<TypeKind> arguments;
  std::string encoding() const;
};

// A method body. `self` is the receiver: an instance, or the class object for a
// class method. The arguments always match the signature (the run time checks).
using MethodBody =
    std::function<ReturnValue(NSObject* self, SEL selector, std::span<const Argument> arguments)>;

// A method's implementation (what method_getImplementation gives). Never freed.
struct Implementation {
  std::string owner;  // "-[Class selector]" or "+[Class selector]", for diagnostics
  Signature signature;
  MethodBody body;
};
using IMP = const Implementation*;

struct MethodRecord;
using Method = MethodRecord*;

// A class of the run time: a name, an optional superclass, instance and class
// methods, and how +alloc makes an instance. Classes are created once per name
// and live for the whole process; their method tables may change at any time
// (a world can remove a method or present another type encoding), and lookups
// always see the current tables. A class is found by name only while registered.
class Class final : public NSObject {
 public:
  enum class Scope { Instance, ClassMethod };
  using Allocator = std::function<Ref<NSObject>(Class* cls)>;

  // The class with this name, created (and registered) if it does not exist yet.
  // The superclass and allocator are taken only when the class is created.
  static Class* define(const std::string& name, Class* superclass, Allocator allocator = nullptr);
  // The class with this name whether registered or not, or null if never defined.
  static Class* existing(std::string_view name);
  // The root class "NSObject", with +alloc, +new, -init and -copy.
  static Class* root();

  const std::string& name() const { return name_; }
  Class* superclass() const { return superclass_; }

  // Adds or replaces a method; its type encoding becomes the signature's.
  void addMethod(Scope scope, std::string_view selector, Signature signature, MethodBody body);
  // Unlinks a method of this class (not of its superclasses); true if it was there.
  bool removeMethod(Scope scope, std::string_view selector);
  // Changes the type encoding reported for a method of this class; the body and
  // its real signature stay. False if the class has no such method.
  bool setTypeEncoding(Scope scope, std::string_view selector, std::string encoding);

  // The method found on this class or its superclasses, or null.
  Method findMethod(Scope scope, SEL selector) const;

  // What +alloc does: a new uninitialised instance, or null for classes that
  // cannot be allocated.
  Ref<NSObject> allocate();

  // Makes the class visible to NSClassFromString again, or hides it.
  void setRegistered(bool registered);
  bool isRegistered() const;

  std::string description() const override { return name_; }

 private:
  friend struct ClassAccess;
  Class(std::string name, Class* superclass, Allocator allocator);

  const std::string name_;
  Class* const superclass_;
  Allocator allocator_;
  // Guarded by the run time's lock.
  std::map<SEL, Method> instanceMethods_;
  std::map<SEL, Method> classMethods_;
  // Every method ever added, so that removed ones can come back unchanged.
  std::map<std::pair<Scope, SEL>, Method> known_;
};

}  // namespace oxmere::platform::objc
