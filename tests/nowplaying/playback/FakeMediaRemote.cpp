// A stand-in media framework with just enough symbols to exercise the binding.
extern "C" {
__attribute__((visibility("default"))) int FakeAnswer(int add) { return 40 + add; }
__attribute__((visibility("default"))) extern const char* const kFakePresentConstant;
__attribute__((visibility("default"))) extern const char* const kFakeNullConstant;
const char* const kFakePresentConstant = "present constant";
const char* const kFakeNullConstant = nullptr;
}
