// The one catalogue of failure texts: an engine Error (kind, code and
// parameters) becomes the user's sentence here, in Chinese (the product's
// language) or English. Nothing else turns failures into words, and no code
// compares the words: code branches on ErrorKind / ErrorCode.
#pragma once

#include <string>

#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik {

enum class Language { Chinese, English };

// English when LANGUAGE, LC_ALL, LC_MESSAGES or LANG (the first one set, in
// that order) names English ("en", "en_US.UTF-8", "en_GB:..."); Chinese
// otherwise. Read once.
Language ui_language();

// The sentence for a failure, naming its entry, file or volume where known;
// a library's or the system's own words only as a detail in parentheses.
std::string error_text(const Error& error, Language language = ui_language());

// The words of a note on an entry (skipped, renamed, failed).
std::string note_text(const EntryNote& note, Language language = ui_language());

// The sentence for a task's failure: with entries that failed (stats->failed)
// and the failure being the first of them, the entry named, and how many
// more failed with the first few of their names.
std::string task_error_text(const Error& error, Language language = ui_language());

// Fills in the words of a task's outcome where the core hands it on: the
// failure's message and the notes' reasons, from their codes.
void put_words(Result<TaskStats>& outcome, Language language = ui_language());

}  // namespace sorvik
