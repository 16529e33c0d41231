/*
 * Keeps the class table, interns selectors, finds methods and sends checked messages. A message
 * goes from send() through lookup() and Class::findMethod() to an implementation, and invoke()
 * checks the arguments before the body runs. The shared tables are guarded by one non-recursive
 * mutex, so code that holds it must not call a function that locks it again. Bodies and allocators
 * run with the lock free and may call back in. Wrong calls are noted in a misuse list and give an
 * empty or zero result.
 */
#include "platform/objc/Runtime.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace oxmere::platform::objc {

// The record keeps its address while addMethod() swaps the implementation, so a Method already
// held by a caller follows the replacement. The selector is fixed before the record is published,
// so method_getName() reads it without the lock.
struct MethodRecord {
  SEL selector;
  IMP implementation;
  std::string encoding;  // guarded by the run time's lock
};

namespace {

// Selectors, implementations and method records are held through unique_ptr, so the raw SEL, IMP
// and Method pointers handed out stay valid as the containers grow. Nothing here erases them.
struct RuntimeState {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Selector>> selectors;
  std::map<std::string, Class*, std::less<>> classes;  // every class ever defined
  std::set<const Class*> registered;
  std::deque<std::unique_ptr<Implementation>> implementations;
  std::deque<std::unique_ptr<MethodRecord>> methods;
  std::vector<std::string> misuses;
};

// Process-wide and never destroyed: objects may outlive static destruction.
RuntimeState& state() {
  static RuntimeState* s = new RuntimeState;
  return *s;
}

// Takes the lock itself, so it must be called without it. The first 1000 messages are kept and
// later ones dropped until the list is cleared.
void recordMisuse(std::string what) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.misuses.size() < 1000) s.misuses.push_back(std::move(what));
}

const char* kindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::Void: return "void";
    case TypeKind::Object: return "object";
    case TypeKind::Bool: return "BOOL";
    case TypeKind::Int32: return "int";
    case TypeKind::Int64: return "long long";
    case TypeKind::Double: return "double";
    case TypeKind::Range: return "NSRange";
  }
  return "?";
}

// The cases follow the order of the alternatives in Argument; change both together.
const char* argumentName(const Argument& a) {
  switch (a.index()) {
    case 0: return "object";
    case 1: return "BOOL";
    case 2: return "integer";
    case 3: return "double";
    default: return "NSRange";
  }
}

// Int32 and Int64 both accept any int64_t: the width isn't checked, so the body receives the value
// as it was passed.
bool fits(TypeKind kind, const Argument& a) {
  switch (kind) {
    case TypeKind::Object: return std::holds_alternative<NSObject*>(a);
    case TypeKind::Bool: return std::holds_alternative<bool>(a);
    case TypeKind::Int32:
    case TypeKind::Int64: return std::holds_alternative<int64_t>(a);
    case TypeKind::Double: return std::holds_alternative<double>(a);
    case TypeKind::Range: return std::holds_alternative<NSRange>(a);
    case TypeKind::Void: return false;
  }
  return false;
}

// A range result falls to monostate, like void, because ReturnValue has no range alternative.
ReturnValue zeroOf(TypeKind kind) {
  switch (kind) {
    case TypeKind::Object: return Ref<NSObject>();
    case TypeKind::Bool: return false;
    case TypeKind::Int32:
    case TypeKind::Int64: return int64_t{0};
    case TypeKind::Double: return 0.0;
    default: return std::monostate{};
  }
}

class PlainObject final : public NSObject {
 public:
  explicit PlainObject(Class* cls) : NSObject(cls) {}
};

}  // namespace

struct ClassAccess {
  static Class* make(std::string name, Class* superclass, Class::Allocator allocator) {
    return new Class(std::move(name), superclass, std::move(allocator));
  }
};

// The number after the result is the total argument size, known only after the loop, so the tail
// is built first. For an object and a range returning long long, the offset runs 16, 24, 40,
// giving q40@0:8@16{_NSRange=QQ}24.
std::string Signature::encoding() const {
  auto code = [](TypeKind k) -> std::string {
    switch (k) {
      case TypeKind::Void: return "v";
      case TypeKind::Object: return "@";
      case TypeKind::Bool: return "B";
      case TypeKind::Int32: return "i";
      case TypeKind::Int64: return "q";
      case TypeKind::Double: return "d";
      case TypeKind::Range: return "{_NSRange=QQ}";
    }
    return "?";
  };
  auto slot = [](TypeKind k) -> int {
    switch (k) {
      case TypeKind::Int64:
      case TypeKind::Double:
      case TypeKind::Object: return 8;
      case TypeKind::Range: return 16;
      default: return 4;  // BOOL and int take an int-sized slot
    }
  };
  // self takes bytes 0 to 7 and _cmd 8 to 15.
  int offset = 16;  // self and _cmd
  std::string tail;
  for (TypeKind k : arguments) {
    tail += code(k) + std::to_string(offset);
    offset += slot(k);
  }
  return code(result) + std::to_string(offset) + "@0:8" + tail;
}

Class::Class(std::string name, Class* superclass, Allocator allocator)
    : NSObject(nullptr), name_(std::move(name)), superclass_(superclass), allocator_(std::move(allocator)) {
  setClass(this);
}

// Search and insertion share one lock, so racing callers get the same class. A hidden class is
// returned but stays hidden.
Class* Class::define(const std::string& name, Class* superclass, Allocator allocator) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.classes.find(name);
  if (it != s.classes.end()) return it->second;
  Class* cls = ClassAccess::make(name, superclass, std::move(allocator));
  s.classes.emplace(name, cls);
  s.registered.insert(cls);
  return cls;
}

Class* Class::existing(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.classes.find(name);
  return it == s.classes.end() ? nullptr : it->second;
}

Class* Class::root() {
  // The lambda must not reach root() again, since re-entering a static's initialisation is
  // undefined; it works on c instead.
  static Class* cls = [] {
    Class* c = define("NSObject", nullptr, [](Class* k) -> Ref<NSObject> { return make<PlainObject>(k); });
    c->addMethod(Scope::ClassMethod, "alloc", {TypeKind::Object, {}},
                 [](NSObject* self, SEL, std::span<const Argument>) -> ReturnValue {
                   // self is the class that received the message, so +alloc on a subclass makes an
                   // instance of the subclass.
                   return static_cast<Class*>(self)->allocate();
                 });
    c->addMethod(Scope::ClassMethod, "new", {TypeKind::Object, {}},
                 [](NSObject* self, SEL, std::span<const Argument>) -> ReturnValue {
                   Ref<NSObject> object = static_cast<Class*>(self)->allocate();
                   return msgSend<Ref<NSObject>>(object.get(), "init");
                 });
    c->addMethod(Scope::Instance, "init", {TypeKind::Object, {}},
                 [](NSObject* self, SEL, std::span<const Argument>) -> ReturnValue {
                   return Ref<NSObject>::retain(self);
                 });
    c->addMethod(Scope::Instance, "copy", {TypeKind::Object, {}},
                 [](NSObject* self, SEL, std::span<const Argument>) -> ReturnValue {
                   return Ref<NSObject>::retain(self);  // immutable objects copy as themselves
                 });
    c->addMethod(Scope::Instance, "isEqual:", {TypeKind::Bool, {TypeKind::Object}},
                 [](NSObject* self, SEL, std::span<const Argument> args) -> ReturnValue {
                   return objc::isEqual(self, std::get<NSObject*>(args[0]));
                 });
    return c;
  }();
  return cls;
}

void Class::addMethod(Scope scope, std::string_view selector, Signature signature, MethodBody body) {
  // Must come before the lock, which NSSelectorFromString() takes itself; the same holds in
  // removeMethod() and setTypeEncoding().
  SEL sel = NSSelectorFromString(selector);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::string owner = std::string(scope == Scope::Instance ? "-[" : "+[") + name_ + " " + sel->name + "]";
  // Has to be read before signature is moved into the implementation below.
  std::string encoding = signature.encoding();
  // A replacement adds a new implementation and leaves the old one in place, so an IMP fetched
  // earlier, or a body still running, stays valid.
  s.implementations.push_back(std::make_unique<Implementation>(
      Implementation{std::move(owner), std::move(signature), std::move(body)}));
  // known_ survives removeMethod(), so adding the method again reuses its record and earlier
  // Method pointers become current again.
  Method& known = known_[{scope, sel}];
  if (!known) {
    s.methods.push_back(std::make_unique<MethodRecord>());
    known = s.methods.back().get();
    known->selector = sel;
  }
  known->implementation = s.implementations.back().get();
  known->encoding = std::move(encoding);
  (scope == Scope::Instance ? instanceMethods_ : classMethods_)[sel] = known;
}

// Only the table entry goes; the record stays. A superclass method with the same selector becomes
// visible again.
bool Class::removeMethod(Scope scope, std::string_view selector) {
  SEL sel = NSSelectorFromString(selector);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return (scope == Scope::Instance ? instanceMethods_ : classMethods_).erase(sel) > 0;
}

// Changes what is reported, not what is accepted: invoke() checks calls against the signature.
bool Class::setTypeEncoding(Scope scope, std::string_view selector, std::string encoding) {
  SEL sel = NSSelectorFromString(selector);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto& table = scope == Scope::Instance ? instanceMethods_ : classMethods_;
  auto it = table.find(sel);
  if (it == table.end()) return false;
  it->second->encoding = std::move(encoding);
  return true;
}

// Holds the lock for the whole walk, so no table changes midway. The nearest class wins, which is
// how overrides work.
Method Class::findMethod(Scope scope, SEL selector) const {
  if (!selector) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (const Class* c = this; c; c = c->superclass_) {
    auto& table = scope == Scope::Instance ? c->instanceMethods_ : c->classMethods_;
    auto it = table.find(selector);
    if (it != table.end()) return it->second;
  }
  return nullptr;
}

Ref<NSObject> Class::allocate() {
  for (Class* c = this; c; c = c->superclass_) {
    // The nearest allocator is used but is given the class that was asked for, so it can label the
    // instance with that class rather than the ancestor. An allocator that returns null ends the
    // search.
    if (c->allocator_) return c->allocator_(this);
  }
  return nullptr;
}

void Class::setRegistered(bool registered) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (registered) {
    s.registered.insert(this);
  } else {
    s.registered.erase(this);
  }
}

bool Class::isRegistered() const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.registered.count(this) > 0;
}

Class* NSClassFromString(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.classes.find(name);
  if (it == s.classes.end() || !s.registered.count(it->second)) return nullptr;
  return it->second;
}

SEL NSSelectorFromString(std::string_view name) {
  if (name.empty()) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // First use creates an empty slot, filled below. Equal names share the slot, so comparing SEL
  // pointers compares names.
  auto& slot = s.selectors[std::string(name)];
  if (!slot) slot = std::make_unique<Selector>(Selector{std::string(name)});
  return slot.get();
}

std::string NSStringFromSelector(SEL selector) { return selector ? selector->name : std::string(); }

Method class_getClassMethod(Class* cls, SEL selector) {
  return cls ? cls->findMethod(Class::Scope::ClassMethod, selector) : nullptr;
}

Method class_getInstanceMethod(Class* cls, SEL selector) {
  return cls ? cls->findMethod(Class::Scope::Instance, selector) : nullptr;
}

std::string method_getTypeEncoding(Method method) {
  if (!method) return {};
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Copied under the lock, since setTypeEncoding() may replace the string at any time.
  return method->encoding;
}

IMP method_getImplementation(Method method) {
  if (!method) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return method->implementation;
}

SEL method_getName(Method method) { return method ? method->selector : nullptr; }

Class* object_getClass(const NSObject* object) { return object ? object->getClass() : nullptr; }

bool isClassObject(const NSObject* object) { return dynamic_cast<const Class*>(object) != nullptr; }

namespace {
Method lookup(const NSObject* receiver, SEL selector) {
  if (!receiver || !selector) return nullptr;
  // The type test must come first: getClass() of a class object is the object itself, so its
  // instance methods would be searched. A class object therefore doesn't answer to NSObject's
  // -copy.
  if (auto* cls = dynamic_cast<const Class*>(receiver))
    return cls->findMethod(Class::Scope::ClassMethod, selector);
  Class* cls = receiver->getClass();
  return cls ? cls->findMethod(Class::Scope::Instance, selector) : nullptr;
}
}  // namespace

bool respondsToSelector(const NSObject* receiver, SEL selector) {
  return lookup(receiver, selector) != nullptr;
}

ReturnValue invoke(IMP implementation, NSObject* self, SEL selector, std::span<const Argument> arguments) {
  if (!implementation) {
    recordMisuse("call of a null implementation");
    return std::monostate{};
  }
  const Signature& sig = implementation->signature;
  bool ok = arguments.size() == sig.arguments.size();
  // Testing ok in the condition skips the loop on a count mismatch, before it could index past
  // sig.arguments.
  for (size_t i = 0; ok && i < arguments.size(); ++i) ok = fits(sig.arguments[i], arguments[i]);
  if (!ok) {
    std::string got, takes;
    for (const auto& a : arguments) got += std::string(got.empty() ? "" : ", ") + argumentName(a);
    for (TypeKind k : sig.arguments) takes += std::string(takes.empty() ? "" : ", ") + kindName(k);
    // Gives, say, -[NSObject isEqual:] called with (integer) but takes (object).
    recordMisuse(implementation->owner + " called with (" + got + ") but takes (" + takes + ")");
    return zeroOf(sig.result);
  }
  // Tested after the arguments, so a wrong call on null is still recorded.
  if (!self) return zeroOf(sig.result);
  return implementation->body(self, selector, arguments);
}

ReturnValue send(NSObject* receiver, SEL selector, std::span<const Argument> arguments) {
  // With no receiver there is no signature to consult, so the result is empty rather than a typed
  // zero, and no misuse is recorded.
  if (!receiver) return std::monostate{};
  Method method = lookup(receiver, selector);
  if (!method) {
    Class* cls = receiver->getClass();
    recordMisuse(std::string(isClassObject(receiver) ? "+[" : "-[") + (cls ? cls->name() : "?") + " " +
                 NSStringFromSelector(selector) + "]: unrecognized selector");
    return std::monostate{};
  }
  return invoke(method_getImplementation(method), receiver, selector, arguments);
}

Ref<NSObject> performSelector(NSObject* receiver, SEL selector) {
  if (!receiver) return nullptr;
  Method method = lookup(receiver, selector);
  // A missing method isn't handled here: send() below records the unrecognised selector and the
  // result is null.
  if (method) {
    IMP imp = method_getImplementation(method);
    if (imp->signature.result != TypeKind::Object || !imp->signature.arguments.empty()) {
      recordMisuse(imp->owner + ": performSelector: needs a method without arguments that returns an object");
      return nullptr;
    }
  }
  ReturnValue r = send(receiver, selector, {});
  auto* o = std::get_if<Ref<NSObject>>(&r);
  return o ? *o : nullptr;
}

std::vector<std::string> runtimeMisuses() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.misuses;
}

void clearRuntimeMisuses() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.misuses.clear();
}

std::string NSObject::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + (class_ ? class_->name() : std::string("?")) + ": " + address + ">";
}

bool isEqual(const NSObject* a, const NSObject* b) {
  // Identity comes first, so a NaN number equals itself here, though NSNumber::isEqual() would say
  // no.
  if (a == b) return true;
  if (!a || !b) return false;
  return a->isEqual(*b);
}

}  // namespace oxmere::platform::objc
