#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/objc/Class.h"

namespace oxmere::platform::objc {

// The Foundation value classes that make up property lists. Each belongs to the
// run-time class of the same name ("NSString", "NSNumber", ...), compares by
// value with isEqual, and is immutable after construction except where a
// mutating member says otherwise (builders use those before handing a value out).

class NSString final : public NSObject {
 public:
  explicit NSString(std::string value);
  const std::string& value() const { return value_; }  // UTF-8
  bool isEqual(const NSObject& other) const override;
  std::string description() const override { return value_; }

 private:
  std::string value_;
};

// A number that remembers what it is: a Boolean, an integer or a real. Booleans
// equal only Booleans; integers and reals compare by numeric value.
class NSNumber final : public NSObject {
 public:
  enum class Kind { Boolean, Integer, Real };
  explicit NSNumber(bool value);
  explicit NSNumber(int64_t value);
  explicit NSNumber(double value);

  Kind kind() const { return kind_; }
  bool isBoolean() const { return kind_ == Kind::Boolean; }
  bool boolValue() const;
  int64_t int64Value() const;  // reals truncate toward zero (saturating)
  double doubleValue() const;
  bool isEqual(const NSObject& other) const override;
  std::string description() const override;

 private:
  Kind kind_;
  bool boolean_ = false;
  int64_t integer_ = 0;
  double real_ = 0;
};

class NSData final : public NSObject {
 public:
  explicit NSData(std::vector<uint8_t> bytes);
  // Shares `bytes` without copying them; they must never change afterwards.
  explicit NSData(std::shared_ptr<const std::vector<uint8_t>> bytes);
  const std::vector<uint8_t>& bytes() const { return *bytes_; }
  size_t length() const { return bytes_->size(); }
  bool isEqual(const NSObject& other) const override;
  std::string description() const override;

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

class NSDate final : public NSObject {
 public:
  explicit NSDate(foundation::Date date);
  const foundation::Date& date() const { return date_; }
  bool isEqual(const NSObject& other) const override;
  std::string description() const override;

 private:
  foundation::Date date_;
};

// The null placeholder that collections hold where there is no value.
class NSNull final : public NSObject {
 public:
  static NSNull* null();  // the single instance
  bool isEqual(const NSObject& other) const override { return this == &other; }
  std::string description() const override { return "<null>"; }

 private:
  NSNull();
};

// An ordered list of non-null objects.
class NSArray final : public NSObject {
 public:
  NSArray();
  explicit NSArray(std::vector<Ref<NSObject>> objects);
  size_t count() const { return objects_.size(); }
  NSObject* objectAtIndex(size_t index) const;  // null when out of range
  const std::vector<Ref<NSObject>>& objects() const { return objects_; }
  void addObject(Ref<NSObject> object);  // a null object is stored as NSNull
  bool isEqual(const NSObject& other) const override;
  std::string description() const override;

 private:
  std::vector<Ref<NSObject>> objects_;
};

// Key-value pairs with keys of any object type compared with isEqual, kept in
// insertion order (a replaced key keeps its place).
class NSDictionary final : public NSObject {
 public:
  using Entry = std::pair<Ref<NSObject>, Ref<NSObject>>;
  NSDictionary();
  explicit NSDictionary(std::vector<Entry> entries);

  size_t count() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  NSObject* objectForKey(const NSObject* key) const;
  NSObject* objectForKey(std::string_view key) const;  // a string key
  // Sets or replaces; a null value removes the key.
  void setObject(Ref<NSObject> object, Ref<NSObject> key);
  void setObject(Ref<NSObject> object, std::string_view key);
  void removeObjectForKey(std::string_view key);
  // True when every key is a string.
  bool hasOnlyStringKeys() const;
  Ref<NSDictionary> mutableCopy() const;
  bool isEqual(const NSObject& other) const override;
  std::string description() const override;

 private:
  std::vector<Entry> entries_;
};

// An error as the framework reports it: a domain, a code and a description.
class NSError final : public NSObject {
 public:
  NSError(std::string domain, int64_t code, std::string localizedDescription = {});
  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::string& localizedDescription() const { return description_; }
  std::string description() const override;

 private:
  std::string domain_;
  int64_t code_;
  std::string description_;
};

// Convenience constructors for C++ code.
Ref<NSString> string(std::string value);
Ref<NSNumber> number(int64_t value);
Ref<NSNumber> number(int value);
Ref<NSNumber> number(double value);
Ref<NSNumber> boolean(bool value);
Ref<NSData> data(std::vector<uint8_t> bytes);
Ref<NSData> sharedData(std::shared_ptr<const std::vector<uint8_t>> bytes);
Ref<NSDate> date(foundation::Date value);
Ref<NSObject> null();
Ref<NSArray> array(std::vector<Ref<NSObject>> objects = {});
Ref<NSDictionary> dictionary(std::initializer_list<std::pair<std::string, Ref<NSObject>>> entries = {});

// Typed reads of an object that may be null or of another type.
std::optional<std::string> stringValue(const NSObject* object);
// A number that is not a Boolean, as a double.
std::optional<double> numericValue(const NSObject* object);
// A Boolean number.
std::optional<bool> booleanValue(const NSObject* object);

}  // namespace oxmere::platform::objc
