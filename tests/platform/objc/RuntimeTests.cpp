/*
 * Drives the Objective-C style runtime through one small class defined here: lookup by name, type
 * encodings, checked calls, and changes to the method table. Calls go either through msgSend,
 * which finds the method by selector, or through an implementation fetched by hand. The class
 * object and the log of misuses are shared by the whole process, so the fixture clears the log
 * before a test and restores parts of the class after it.
 */
#include <gtest/gtest.h>

#include "platform/objc/PropertyList.h"
#include "platform/objc/Runtime.h"

using namespace oxmere;

namespace objc = platform::objc;
using objc::Argument;
using objc::Class;
using objc::Ref;
using objc::ReturnValue;
using objc::TypeKind;

namespace {

// A small class of its own: a counter with typed setters and a class method.
struct Gadget : objc::NSObject {
  explicit Gadget(Class* cls) : NSObject(cls) {}
  bool flag = false;
  double size = 0;
  int64_t pid = 0;
  objc::NSRange range;
};

Class* gadgetClass() {
  // The static initialiser runs once, so the class is defined a single time and every caller gets
  // the same pointer.
  static Class* cls = [] {
    // The factory receives the class to instantiate and hands it to the constructor, which is how
    // the new object knows its class.
    Class* c = Class::define("TestGadget", Class::root(),
                             [](Class* k) -> Ref<objc::NSObject> { return objc::make<Gadget>(k); });
    // A signature lists the return type and then the explicit parameters. The receiver and the
    // selector are implied and appear only in the encoding, as "@0:8".
    c->addMethod(Class::Scope::Instance, "setFlag:", {TypeKind::Void, {TypeKind::Bool}},
                 [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   // The arguments start after receiver and selector, so a[0] is the flag. Reading
                   // it with std::get relies on the caller having passed the type named in the
                   // signature.
                   objc::as<Gadget>(self)->flag = std::get<bool>(a[0]);
                   return {};
                 });
    c->addMethod(Class::Scope::Instance, "setSize:", {TypeKind::Void, {TypeKind::Double}},
                 [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   objc::as<Gadget>(self)->size = std::get<double>(a[0]);
                   return {};
                 });
    c->addMethod(Class::Scope::Instance, "setPid:", {TypeKind::Void, {TypeKind::Int32}},
                 [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   // The parameter is declared Int32 but is read as int64_t: integers travel
                   // widened in an Argument, and std::get must name the type held, not the
                   // declared one.
                   objc::as<Gadget>(self)->pid = std::get<int64_t>(a[0]);
                   return {};
                 });
    c->addMethod(Class::Scope::Instance, "flag", {TypeKind::Bool, {}},
                 [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                   return objc::as<Gadget>(self)->flag;
                 });
    c->addMethod(Class::Scope::Instance, "name", {TypeKind::Object, {}},
                 [](objc::NSObject*, objc::SEL, std::span<const Argument>) -> ReturnValue {
                   return Ref<objc::NSObject>(objc::string("gadget"));
                 });
    c->addMethod(Class::Scope::ClassMethod, "gadgetWithRange:", {TypeKind::Object, {TypeKind::Range}},
                 [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   // In a class method the receiver is the class object itself, hence the cast
                   // before allocating.
                   Ref<objc::NSObject> g = static_cast<Class*>(self)->allocate();
                   objc::as<Gadget>(g)->range = std::get<objc::NSRange>(a[0]);
                   return g;
                 });
    return c;
  }();
  return cls;
}

// Resets the state that tests share. TearDown restores the registration and the encoding but not a
// removed method, so a test that removes one must add it back itself.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Defines the class before the test body, since looking it up by name does not create it.
    gadgetClass();
    // Lets each test count only its own misuses.
    objc::clearRuntimeMisuses();
  }
  void TearDown() override {
    // Undo what a test changed on the shared class.
    gadgetClass()->setRegistered(true);
    // Has to stay in step with the signature given to setFlag: above, or later tests see a wrong
    // encoding.
    gadgetClass()->setTypeEncoding(Class::Scope::Instance, "setFlag:", "v20@0:8B16");
  }
};

TEST_F(Runtime, LooksUpClassesAndSelectorsByName) {
  EXPECT_EQ(objc::NSClassFromString("TestGadget"), gadgetClass());
  EXPECT_EQ(objc::NSClassFromString("NoSuchClass"), nullptr);
  // Equal names must give equal selectors however the text is stored, because selectors are
  // compared directly.
  EXPECT_EQ(objc::NSSelectorFromString("setFlag:"), objc::NSSelectorFromString(std::string("setFlag:")));
  EXPECT_EQ(objc::NSStringFromSelector(objc::NSSelectorFromString("x:y:")), "x:y:");
  EXPECT_EQ(objc::NSSelectorFromString(""), nullptr);
}

TEST_F(Runtime, ReportsTypeEncodings) {
  struct Case {
    Class::Scope scope;
    const char* selector;
    const char* encoding;
  };
  // An encoding gives the return type, the total size of the arguments, then each argument with
  // its offset. In "v20@0:8B16" the receiver is at 0, the selector at 8 and the BOOL at 16,
  // filling four bytes up to 20. A range holds two 8-byte integers, so its frame ends at 16 + 16 =
  // 32.
  const Case cases[] = {
      {Class::Scope::Instance, "setFlag:", "v20@0:8B16"},
      {Class::Scope::Instance, "setSize:", "v24@0:8d16"},
      {Class::Scope::Instance, "setPid:", "v20@0:8i16"},
      {Class::Scope::Instance, "flag", "B16@0:8"},
      {Class::Scope::Instance, "name", "@16@0:8"},
      {Class::Scope::ClassMethod, "gadgetWithRange:", "@32@0:8{_NSRange=QQ}16"},
      {Class::Scope::ClassMethod, "alloc", "@16@0:8"},  // inherited from the root
      {Class::Scope::Instance, "isEqual:", "B24@0:8@16"},
  };
  for (const auto& c : cases) {
    objc::SEL sel = objc::NSSelectorFromString(c.selector);
    objc::Method m = c.scope == Class::Scope::Instance ? objc::class_getInstanceMethod(gadgetClass(), sel)
                                                       : objc::class_getClassMethod(gadgetClass(), sel);
    // Ends the test on a missing method, as the next lines would use a null one.
    ASSERT_NE(m, nullptr) << c.selector;
    EXPECT_EQ(objc::method_getTypeEncoding(m), c.encoding) << c.selector;
    EXPECT_EQ(objc::method_getName(m), sel);
  }
  // Instance and class methods are separate tables.
  EXPECT_EQ(objc::class_getClassMethod(gadgetClass(), objc::NSSelectorFromString("setFlag:")), nullptr);
  EXPECT_EQ(objc::class_getInstanceMethod(gadgetClass(), objc::NSSelectorFromString("gadgetWithRange:")),
            nullptr);
  EXPECT_EQ(objc::class_getInstanceMethod(nullptr, objc::NSSelectorFromString("flag")), nullptr);
}

TEST_F(Runtime, CallsImplementationsWithTypedArguments) {
  Ref<objc::NSObject> g =
      objc::msgSend<Ref<objc::NSObject>>(gadgetClass(), "gadgetWithRange:", objc::NSRange{0, 21});
  // The cast gives null for an object of another class, so this guards the dereference that
  // follows.
  ASSERT_TRUE(objc::as<Gadget>(g));
  EXPECT_EQ(objc::as<Gadget>(g)->range, (objc::NSRange{0, 21}));

  // Takes the long way round: selector, method, implementation, call. The C++ type of the value
  // decides which argument type is passed, hence 96.0 rather than 96 and an explicit int32_t
  // below.
  auto call = [&](const char* selector, auto value) {
    objc::SEL sel = objc::NSSelectorFromString(selector);
    objc::IMP imp = objc::method_getImplementation(objc::class_getInstanceMethod(gadgetClass(), sel));
    objc::callImplementation(imp, g.get(), sel, value);
  };
  call("setFlag:", true);
  call("setSize:", 96.0);
  call("setPid:", int32_t{4242});
  auto* gadget = objc::as<Gadget>(g);
  EXPECT_TRUE(gadget->flag);
  EXPECT_EQ(gadget->size, 96.0);
  EXPECT_EQ(gadget->pid, 4242);
  EXPECT_TRUE(objc::msgSend<bool>(g.get(), "flag"));
  // An empty log shows that every argument type was accepted.
  EXPECT_TRUE(objc::runtimeMisuses().empty());
}

TEST_F(Runtime, RefusesCallsThatDoNotFitTheImplementation) {
  Ref<objc::NSObject> g = objc::msgSend<Ref<objc::NSObject>>(gadgetClass(), "new");
  // C++ would quietly turn true into 1.0. The runtime compares types instead and drops the call,
  // so size stays 0.
  objc::msgSend(g.get(), "setSize:", true);  // a BOOL where a double is taken
  objc::msgSend(g.get(), "setFlag:");        // missing argument
  objc::msgSend(g.get(), "noSuchMethod");
  EXPECT_EQ(objc::as<Gadget>(g)->size, 0);
  auto misuses = objc::runtimeMisuses();
  // Stops here if the count is off, since the entries are indexed next. They follow call order, so
  // the last belongs to noSuchMethod.
  ASSERT_EQ(misuses.size(), 3u);
  EXPECT_EQ(misuses[0], "-[TestGadget setSize:] called with (BOOL) but takes (double)");
  EXPECT_NE(misuses[2].find("unrecognized selector"), std::string::npos);
  // Messages to null answer zero and are no misuse.
  EXPECT_FALSE(objc::msgSend<bool>(nullptr, "flag"));
  EXPECT_EQ(objc::runtimeMisuses().size(), 3u);
}

TEST_F(Runtime, RespondsToSelectorAndPerformSelector) {
  Ref<objc::NSObject> g = objc::msgSend<Ref<objc::NSObject>>(gadgetClass(), "new");
  EXPECT_TRUE(objc::respondsToSelector(g.get(), objc::NSSelectorFromString("setFlag:")));
  EXPECT_TRUE(objc::respondsToSelector(g.get(), objc::NSSelectorFromString("copy")));  // inherited
  // A class method is visible on the class object but not on its instances.
  EXPECT_FALSE(objc::respondsToSelector(g.get(), objc::NSSelectorFromString("gadgetWithRange:")));
  EXPECT_TRUE(objc::respondsToSelector(gadgetClass(), objc::NSSelectorFromString("gadgetWithRange:")));
  EXPECT_FALSE(objc::respondsToSelector(nullptr, objc::NSSelectorFromString("copy")));

  // The temporary reference lives until the whole expression ends, so the raw pointer stays valid
  // while the string is read.
  EXPECT_EQ(objc::stringValue(objc::performSelector(g.get(), objc::NSSelectorFromString("name")).get()),
            "gadget");
  EXPECT_EQ(objc::performSelector(g.get(), objc::NSSelectorFromString("flag")),
            nullptr);  // not an object getter
  // The single misuse comes from performing "flag", which returns a BOOL instead of an object.
  EXPECT_EQ(objc::runtimeMisuses().size(), 1u);
}

TEST_F(Runtime, WorldsCanHideClassesRemoveMethodsAndMisreportEncodings) {
  objc::SEL setFlag = objc::NSSelectorFromString("setFlag:");
  objc::Method before = objc::class_getInstanceMethod(gadgetClass(), setFlag);
  // Fetched before the method is removed, because it is needed afterwards to call it and to add it
  // back.
  objc::IMP imp = objc::method_getImplementation(before);

  // Changes only the reported text. The implementation still takes a BOOL, as the later call with
  // true shows.
  gadgetClass()->setTypeEncoding(Class::Scope::Instance, "setFlag:", "v24@0:8d16");
  EXPECT_EQ(objc::method_getTypeEncoding(objc::class_getInstanceMethod(gadgetClass(), setFlag)),
            "v24@0:8d16");

  gadgetClass()->setRegistered(false);
  // Hiding affects lookup by name; the pointer from gadgetClass() keeps working.
  EXPECT_EQ(objc::NSClassFromString("TestGadget"), nullptr);
  gadgetClass()->setRegistered(true);

  ASSERT_TRUE(gadgetClass()->removeMethod(Class::Scope::Instance, "setFlag:"));
  EXPECT_EQ(objc::class_getInstanceMethod(gadgetClass(), setFlag), nullptr);
  // "new" is inherited from the root, so removing setFlag: does not disturb it.
  Ref<objc::NSObject> g = objc::msgSend<Ref<objc::NSObject>>(gadgetClass(), "new");
  EXPECT_FALSE(objc::respondsToSelector(g.get(), setFlag));
  // An implementation obtained earlier stays callable.
  objc::callImplementation(imp, g.get(), setFlag, true);
  EXPECT_TRUE(objc::as<Gadget>(g)->flag);

  // Adding it back restores it.
  gadgetClass()->addMethod(Class::Scope::Instance, "setFlag:", imp->signature, imp->body);
  // The encoding is derived afresh from the signature, so the misreported "v24@0:8d16" does not
  // survive the removal.
  EXPECT_EQ(objc::method_getTypeEncoding(objc::class_getInstanceMethod(gadgetClass(), setFlag)),
            "v20@0:8B16");
}

TEST_F(Runtime, RootMethodsAllocateInitAndCopy) {
  Ref<objc::NSObject> allocated = objc::msgSend<Ref<objc::NSObject>>(gadgetClass(), "alloc");
  Ref<objc::NSObject> initialised = objc::msgSend<Ref<objc::NSObject>>(allocated.get(), "init");
  // init returns its receiver, so both references name one object.
  EXPECT_EQ(initialised, allocated);
  EXPECT_EQ(objc::object_getClass(initialised.get()), gadgetClass());
  // The root's copy also returns the same object; it does not duplicate the fields.
  EXPECT_EQ(objc::msgSend<Ref<objc::NSObject>>(initialised.get(), "copy"), initialised);
  EXPECT_TRUE(objc::isClassObject(gadgetClass()));
  // A class object reports itself as its class, with no separate metaclass as in Apple's runtime.
  EXPECT_EQ(objc::object_getClass(gadgetClass()), gadgetClass());
  // Value classes cannot be allocated empty.
  EXPECT_EQ(objc::msgSend<Ref<objc::NSObject>>(objc::NSClassFromString("NSString"), "alloc"), nullptr);
}

}  // namespace
