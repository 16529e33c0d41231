#pragma once

#include <string_view>

namespace oxmere::platform::foundation {

// `text` without the white space and line breaks at either end: the code points of
// Unicode's White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), encoded as UTF-8. Only
// whole, well-formed sequences are removed, so a character that merely contains
// one of those bytes is never cut, and ill-formed bytes stay where they are (they
// end the trimming on their side). The result is a view into `text`.
std::string_view trimmingWhiteSpace(std::string_view text);

}  // namespace oxmere::platform::foundation
