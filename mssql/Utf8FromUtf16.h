#pragma once

// Internal to the mssql library: UTF-16 text (as SQL_C_WCHAR delivers it) made UTF-8, fast on
// runs of ASCII. Pure; any thread; nothing thrown but std::bad_alloc by the std::string form.

#include <cstddef>
#include <string>

namespace mssql::detail {

// What an unpaired surrogate (a high one not followed by a low one, or a low one on its own)
// becomes: U+FFFD, or '?' as FreeTDS's own UTF-16 to UTF-8 conversion writes it.
enum class LoneSurrogate { Replacement, QuestionMark };

// Writes the UTF-8 form of `count` units at `out`, which has room for 3 * count bytes (no
// unit gives more than three; a pair gives four from two); returns the end of what was written.
char* WriteUtf8(const char16_t* units, std::size_t count, char* out, LoneSurrogate lone) noexcept;

// Appends the UTF-8 form of `count` units to `out`.
void AppendUtf8(const char16_t* units, std::size_t count, std::string& out, LoneSurrogate lone);

inline bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace mssql::detail
