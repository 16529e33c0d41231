/*
 * Pins down the behaviour of the reference-counted Foundation-style values that the runtime tests
 * also use. Values are built with the factory helpers, then read back through the free functions
 * and the container methods. Equality matters most, because dictionary lookup is expected to match
 * keys by the same rule. The tests share no objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/objc/PropertyList.h"
#include "platform/objc/Runtime.h"

using namespace oxmere;

namespace objc = platform::objc;
using objc::Ref;

namespace {

TEST(PropertyList, EqualityOfValues) {
  struct Case {
    const char* name;
    Ref<objc::NSObject> a, b;
    bool equal;
  };
  // Numbers compare by value across kinds, so integer 1 equals real 1.0, but a Boolean never
  // equals a number. The rule holds inside containers too: {"a": 1} and {"a": true} differ.
  const Case cases[] = {
      {"same string", objc::string("a"), objc::string("a"), true},
      {"other string", objc::string("a"), objc::string("b"), false},
      {"integer and real of the same value", objc::number(1), objc::number(1.0), true},
      {"integers", objc::number(int64_t{7}), objc::number(7), true},
      {"boolean and integer are apart", objc::boolean(true), objc::number(1), false},
      {"booleans", objc::boolean(false), objc::boolean(false), true},
      {"string and number", objc::string("1"), objc::number(1), false},
      {"data by bytes", objc::data({1, 2}), objc::data({1, 2}), true},
      {"data differ", objc::data({1, 2}), objc::data({1, 3}), false},
      {"dates", objc::date({5}), objc::date({5}), true},
      {"null", objc::null(), objc::null(), true},
      {"null and empty string", objc::null(), objc::string(""), false},
      {"arrays in order", objc::array({objc::number(1), objc::string("x")}),
       objc::array({objc::number(1), objc::string("x")}), true},
      {"arrays out of order", objc::array({objc::number(1), objc::string("x")}),
       objc::array({objc::string("x"), objc::number(1)}), false},
      {"dictionaries regardless of order",
       objc::dictionary({{"a", objc::number(1)}, {"b", objc::string("x")}}),
       objc::dictionary({{"b", objc::string("x")}, {"a", objc::number(1)}}), true},
      {"dictionaries with another value", objc::dictionary({{"a", objc::number(1)}}),
       objc::dictionary({{"a", objc::boolean(true)}}), false},
      {"nested", objc::dictionary({{"a", objc::array({objc::data({9})})}}),
       objc::dictionary({{"a", objc::array({objc::data({9})})}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(objc::isEqual(c.a.get(), c.b.get()), c.equal) << c.name;
    // Comparing both ways catches an equality that only handles the kind of its left operand.
    EXPECT_EQ(objc::isEqual(c.b.get(), c.a.get()), c.equal) << c.name << " (reversed)";
  }
  EXPECT_TRUE(objc::isEqual(nullptr, nullptr));
  // The null placeholder is a real object, so it differs from an absent pointer.
  EXPECT_FALSE(objc::isEqual(objc::null().get(), nullptr));
}

TEST(PropertyList, NumbersKeepTheirKind) {
  EXPECT_EQ(objc::numericValue(objc::number(2.5).get()), 2.5);
  EXPECT_EQ(objc::numericValue(objc::number(3).get()), 3.0);
  EXPECT_EQ(objc::numericValue(objc::boolean(true).get()), std::nullopt);  // a Boolean is no number here
  EXPECT_EQ(objc::booleanValue(objc::boolean(true).get()), true);
  EXPECT_EQ(objc::booleanValue(objc::number(1).get()), std::nullopt);
  EXPECT_EQ(objc::numericValue(objc::string("3").get()), std::nullopt);
  // Conversion truncates toward zero, so -2.9 gives -2 where rounding down would give -3. A real
  // beyond the 64-bit range has to clamp, as 1e300 does, because a plain C++ cast would be
  // undefined.
  EXPECT_EQ(objc::number(-2.9)->int64Value(), -2);
  EXPECT_EQ(objc::number(1e300)->int64Value(), INT64_MAX);
  EXPECT_EQ(objc::number(1.5)->kind(), objc::NSNumber::Kind::Real);
}

TEST(PropertyList, DictionaryKeysOfAnyTypeInInsertionOrder) {
  auto d = objc::make<objc::NSDictionary>();
  // The value comes first and the key second, as in Foundation.
  d->setObject(objc::string("one"), objc::number(1));
  d->setObject(objc::string("title"), "kTitle");
  EXPECT_FALSE(d->hasOnlyStringKeys());
  // The entry was stored under integer 1 and is found with real 1.0, because keys match by value.
  EXPECT_EQ(objc::stringValue(d->objectForKey(objc::number(1.0).get())), "one");
  EXPECT_EQ(objc::stringValue(d->objectForKey("kTitle")), "title");
  EXPECT_EQ(d->objectForKey("missing"), nullptr);

  d->setObject(objc::string("uno"), objc::number(1));  // replaces in place
  ASSERT_EQ(d->count(), 2u);
  // Replacing the value of key 1 keeps its first position and leaves the count at 2.
  EXPECT_EQ(objc::stringValue(d->entries()[0].second.get()), "uno");
  d->setObject(nullptr, objc::number(1));  // null removes
  // With the numeric key gone only "kTitle" is left, so the answer turns from false to true.
  EXPECT_TRUE(d->hasOnlyStringKeys());

  auto copy = d->mutableCopy();
  copy->setObject(objc::string("x"), "k");
  EXPECT_EQ(d->count(), 1u);
  EXPECT_EQ(copy->count(), 2u);
}

TEST(PropertyList, ArraysHoldNullAsThePlaceholder) {
  // The null element becomes a placeholder object, so index 1 holds something while index 2, past
  // the end, gives a null pointer.
  auto a = objc::array({objc::number(1), nullptr});
  ASSERT_EQ(a->count(), 2u);
  EXPECT_EQ(a->objectAtIndex(1), objc::NSNull::null());
  EXPECT_EQ(a->objectAtIndex(2), nullptr);
}

TEST(PropertyList, ValuesBelongToTheirRunTimeClasses) {
  EXPECT_EQ(objc::string("s")->getClass(), objc::NSClassFromString("NSString"));
  EXPECT_EQ(objc::dictionary()->getClass()->name(), "NSDictionary");
  EXPECT_EQ(objc::NSClassFromString("NSData")->superclass(), objc::Class::root());
}

TEST(PropertyList, ReferencesCountAndRelease) {
  // Static because member functions of a local class cannot use automatic variables of the
  // enclosing function.
  static int destroyed = 0;
  struct Probe : objc::NSObject {
    Probe() : NSObject(objc::Class::root()) {}
    ~Probe() override { ++destroyed; }
  };
  {
    Ref<Probe> a = objc::make<Probe>();
    Ref<objc::NSObject> b = a;
    // One reference each for a and b; the array then adds a third. Leaving the block drops all
    // three, and the destructor must run exactly once.
    EXPECT_EQ(a->retainCount(), 2);
    auto held = objc::array({b});
    EXPECT_EQ(a->retainCount(), 3);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
