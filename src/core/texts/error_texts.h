// The one catalogue of failure texts: an engine Error (kind, code and
// parameters) becomes the user's sentence here, in Chinese (the product's
// language) or English. Nothing else turns failures into words, and no code
// compares the words: code branches on ErrorKind / ErrorCode.
#pragma once

#include <string>

#include "engine/common/result.h"

namespace sorvik {

enum class Language { Chinese, English };

// English when LANGUAGE, LC_ALL, LC_MESSAGES or LANG (the first one set, in
// that order) names English ("en", "en_US.UTF-8", "en_GB:..."); Chinese
// otherwise. Read once.
Language ui_language();

// The sentence for a failure, naming its entry, file or volume where known;
// a library's or the system's own words only as a detail in parentheses.
std::string error_text(const Error& error, Language language = ui_language());

}  // namespace sorvik
