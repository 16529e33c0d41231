/*
 * Implements the property-list value objects with their builders and typed readers. Constructors
 * hand NSObject their run-time class, which is defined on first use or at load, whichever comes
 * first. Containers own their elements through Ref and hold no null pointers: arrays store NSNull
 * instead, and dictionaries treat a null value as removal, so the description code can dereference
 * elements unchecked. Nested values are compared through objc::isEqual, which settles null and
 * identity before it asks the object's own isEqual.
 */
#include "platform/objc/PropertyList.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/objc/Runtime.h"

namespace oxmere::platform::objc {

namespace {
// Values are made by their constructors only: +alloc of a value class gives null.
Class* valueClass(const char* name) {
  // The allocator must be present even though it yields null: Class::allocate() stops at the
  // nearest class that has one. Without it the search would reach NSObject's, and +alloc on
  // NSString would give a plain object labelled NSString.
  return Class::define(name, Class::root(), [](Class*) -> Ref<NSObject> { return nullptr; });
}

// The function-local static makes define() run once even when threads race, and works from any
// static initialiser whatever the load order. The functions below follow the same pattern.
Class* stringClass() {
  static Class* c = valueClass("NSString");
  return c;
}
Class* numberClass() {
  static Class* c = valueClass("NSNumber");
  return c;
}
Class* dataClass() {
  static Class* c = valueClass("NSData");
  return c;
}
Class* dateClass() {
  static Class* c = valueClass("NSDate");
  return c;
}
Class* nullClass() {
  static Class* c = valueClass("NSNull");
  return c;
}
Class* arrayClass() {
  static Class* c = valueClass("NSArray");
  return c;
}
Class* dictionaryClass() {
  static Class* c = valueClass("NSDictionary");
  return c;
}
Class* errorClass() {
  static Class* c = valueClass("NSError");
  return c;
}

// The value classes are known from the moment the library is loaded.
[[maybe_unused]] const bool kClassesDefined = [] {
  for (auto* define :
       {stringClass, numberClass, dataClass, dateClass, nullClass, arrayClass, dictionaryClass, errorClass}) {
    define();
  }
  return true;
}();

Ref<NSObject> orNull(Ref<NSObject> object) {
  return object ? std::move(object) : Ref<NSObject>::retain(NSNull::null());
}
}  // namespace

NSString::NSString(std::string value) : NSObject(stringClass()), value_(std::move(value)) {}

bool NSString::isEqual(const NSObject& other) const {
  auto* s = dynamic_cast<const NSString*>(&other);
  return s && s->value_ == value_;
}

NSNumber::NSNumber(bool value) : NSObject(numberClass()), kind_(Kind::Boolean), boolean_(value) {}
NSNumber::NSNumber(int64_t value) : NSObject(numberClass()), kind_(Kind::Integer), integer_(value) {}
NSNumber::NSNumber(double value) : NSObject(numberClass()), kind_(Kind::Real), real_(value) {}

bool NSNumber::boolValue() const {
  switch (kind_) {
    case Kind::Boolean: return boolean_;
    case Kind::Integer: return integer_ != 0;
    case Kind::Real: return real_ != 0;
  }
  return false;
}

int64_t NSNumber::int64Value() const {
  switch (kind_) {
    case Kind::Boolean: return boolean_ ? 1 : 0;
    case Kind::Integer: return integer_;
    case Kind::Real:
      // Casting NaN or an out-of-range real to int64_t is undefined behaviour, so these cases are
      // taken out before the cast.
      if (std::isnan(real_)) return 0;
      // The literal is 2^63. The largest int64_t is one less, which a double can't represent, so
      // the test has to be >=: a real of exactly 2^63 already doesn't fit.
      if (real_ >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (real_ <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(real_);
  }
  return 0;
}

double NSNumber::doubleValue() const {
  switch (kind_) {
    case Kind::Boolean: return boolean_ ? 1 : 0;
    case Kind::Integer: return static_cast<double>(integer_);
    case Kind::Real: return real_;
  }
  return 0;
}

bool NSNumber::isEqual(const NSObject& other) const {
  auto* n = dynamic_cast<const NSNumber*>(&other);
  if (!n) return false;
  // A Boolean never equals an integer or a real, so true and 1 stay distinct as values and as
  // dictionary keys.
  if (isBoolean() || n->isBoolean()) return isBoolean() && n->isBoolean() && boolean_ == n->boolean_;
  // Two integers are compared exactly; going through double would round 9007199254740993 to
  // 9007199254740992 and make the two equal.
  if (kind_ == Kind::Integer && n->kind_ == Kind::Integer) return integer_ == n->integer_;
  return doubleValue() == n->doubleValue();
}

std::string NSNumber::description() const {
  switch (kind_) {
    case Kind::Boolean: return boolean_ ? "true" : "false";
    case Kind::Integer: return std::to_string(integer_);
    case Kind::Real: {
      char text[64];
      // Seventeen significant digits let a double be read back unchanged, at the cost of text such
      // as 0.10000000000000001 for 0.1. A whole real prints like an integer: 3.0 gives 3.
      std::snprintf(text, sizeof text, "%.17g", real_);
      return text;
    }
  }
  return {};
}

NSData::NSData(std::vector<uint8_t> bytes)
    : NSData(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}

// A null pointer becomes an empty vector, which is what lets bytes() and length() dereference
// bytes_ without a check.
NSData::NSData(std::shared_ptr<const std::vector<uint8_t>> bytes)
    : NSObject(dataClass()),
      bytes_(bytes ? std::move(bytes) : std::make_shared<const std::vector<uint8_t>>()) {}

bool NSData::isEqual(const NSObject& other) const {
  auto* d = dynamic_cast<const NSData*>(&other);
  return d && d->bytes() == bytes();
}

std::string NSData::description() const { return "<" + std::to_string(length()) + " bytes>"; }

NSDate::NSDate(foundation::Date date) : NSObject(dateClass()), date_(date) {}

bool NSDate::isEqual(const NSObject& other) const {
  auto* d = dynamic_cast<const NSDate*>(&other);
  return d && d->date_ == date_;
}

std::string NSDate::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<date %.3f>", date_.timeIntervalSinceReferenceDate);
  return text;
}

NSNull::NSNull() : NSObject(nullClass()) {}

NSNull* NSNull::null() {
  static NSNull* instance = new NSNull;  // never released
  return instance;
}

NSArray::NSArray() : NSObject(arrayClass()) {}

NSArray::NSArray(std::vector<Ref<NSObject>> objects) : NSObject(arrayClass()) {
  objects_.reserve(objects.size());
  for (auto& o : objects) objects_.push_back(orNull(std::move(o)));
}

// The pointer is borrowed from the array. Null means only that the index is out of range, since a
// stored null reads back as NSNull.
NSObject* NSArray::objectAtIndex(size_t index) const {
  return index < objects_.size() ? objects_[index].get() : nullptr;
}

void NSArray::addObject(Ref<NSObject> object) { objects_.push_back(orNull(std::move(object))); }

bool NSArray::isEqual(const NSObject& other) const {
  auto* a = dynamic_cast<const NSArray*>(&other);
  if (!a || a->objects_.size() != objects_.size()) return false;
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (!objc::isEqual(objects_[i].get(), a->objects_[i].get())) return false;
  }
  return true;
}

std::string NSArray::description() const {
  std::string text = "(";
  for (size_t i = 0; i < objects_.size(); ++i) text += (i ? ", " : "") + objects_[i]->description();
  return text + ")";
}

NSDictionary::NSDictionary() : NSObject(dictionaryClass()) {}

// Inserting through setObject() keeps keys unique: a=1, b=2, a=3 ends as a=3, b=2. A later null
// value drops the key, and an entry with a null key is skipped.
NSDictionary::NSDictionary(std::vector<Entry> entries) : NSObject(dictionaryClass()) {
  for (auto& [key, value] : entries) setObject(std::move(value), std::move(key));
}

NSObject* NSDictionary::objectForKey(const NSObject* key) const {
  for (const auto& [k, v] : entries_) {
    if (objc::isEqual(k.get(), key)) return v.get();
  }
  return nullptr;
}

NSObject* NSDictionary::objectForKey(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    auto* s = dynamic_cast<const NSString*>(k.get());
    if (s && s->value() == key) return v.get();
  }
  return nullptr;
}

void NSDictionary::setObject(Ref<NSObject> object, Ref<NSObject> key) {
  if (!key) return;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (objc::isEqual(it->first.get(), key.get())) {
      if (object) {
        it->second = std::move(object);
      } else {
        // Erasing invalidates the loop's iterator, so the method must return straight after;
        // unique keys mean there is no second match.
        entries_.erase(it);
      }
      return;
    }
  }
  if (object) entries_.emplace_back(std::move(key), std::move(object));
}

void NSDictionary::setObject(Ref<NSObject> object, std::string_view key) {
  setObject(std::move(object), string(std::string(key)));
}

void NSDictionary::removeObjectForKey(std::string_view key) { setObject(nullptr, key); }

bool NSDictionary::hasOnlyStringKeys() const {
  for (const auto& entry : entries_) {
    if (!dynamic_cast<const NSString*>(entry.first.get())) return false;
  }
  return true;
}

// The new dictionary has its own entry list but shares the key and value objects, so a change
// inside a nested container shows in both.
Ref<NSDictionary> NSDictionary::mutableCopy() const { return make<NSDictionary>(entries_); }

// Order doesn't matter. With equal counts and unique keys, finding each pair of this dictionary in
// the other is enough; a missing key gives null, which never equals a stored value.
bool NSDictionary::isEqual(const NSObject& other) const {
  auto* d = dynamic_cast<const NSDictionary*>(&other);
  if (!d || d->entries_.size() != entries_.size()) return false;
  for (const auto& [k, v] : entries_) {
    if (!objc::isEqual(v.get(), d->objectForKey(k.get()))) return false;
  }
  return true;
}

std::string NSDictionary::description() const {
  std::string text = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    text += (i ? ", " : "") + entries_[i].first->description() + " = " + entries_[i].second->description();
  }
  return text + "}";
}

// Errors don't override isEqual, so two with the same domain and code are unequal unless they are
// the same object.
NSError::NSError(std::string domain, int64_t code, std::string localizedDescription)
    : NSObject(errorClass()),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(localizedDescription)) {}

std::string NSError::description() const {
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + description_ + "\"";
}

Ref<NSString> string(std::string value) { return make<NSString>(std::move(value)); }
Ref<NSNumber> number(int64_t value) { return make<NSNumber>(value); }
// Without this overload a plain int would be ambiguous between int64_t and double.
Ref<NSNumber> number(int value) { return make<NSNumber>(static_cast<int64_t>(value)); }
Ref<NSNumber> number(double value) { return make<NSNumber>(value); }
// Has its own name because number(true) would pick the int overload and make the integer 1.
Ref<NSNumber> boolean(bool value) { return make<NSNumber>(value); }
Ref<NSData> data(std::vector<uint8_t> bytes) { return make<NSData>(std::move(bytes)); }
Ref<NSData> sharedData(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  return make<NSData>(std::move(bytes));
}
Ref<NSDate> date(foundation::Date value) { return make<NSDate>(value); }
Ref<NSObject> null() { return Ref<NSObject>::retain(NSNull::null()); }
Ref<NSArray> array(std::vector<Ref<NSObject>> objects) { return make<NSArray>(std::move(objects)); }

// Initialiser-list elements are const, so each value is copied, which adds a reference. Later
// duplicates replace earlier ones, and a null value leaves its key out.
Ref<NSDictionary> dictionary(std::initializer_list<std::pair<std::string, Ref<NSObject>>> entries) {
  auto d = make<NSDictionary>();
  for (const auto& [key, value] : entries) d->setObject(value, key);
  return d;
}

// Copies the text, so the result doesn't depend on the object staying alive. A null object fails
// the cast and gives nullopt, as in the readers below.
std::optional<std::string> stringValue(const NSObject* object) {
  auto* s = dynamic_cast<const NSString*>(object);
  return s ? std::optional(s->value()) : std::nullopt;
}

std::optional<double> numericValue(const NSObject* object) {
  auto* n = dynamic_cast<const NSNumber*>(object);
  return n && !n->isBoolean() ? std::optional(n->doubleValue()) : std::nullopt;
}

std::optional<bool> booleanValue(const NSObject* object) {
  auto* n = dynamic_cast<const NSNumber*>(object);
  return n && n->isBoolean() ? std::optional(n->boolValue()) : std::nullopt;
}

}  // namespace oxmere::platform::objc
