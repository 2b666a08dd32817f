// The one rule that keeps received names inside the game folder. Every name that decides
// where a folder or file is created (package records, file headers from the server,
// kespack input, the patch root) goes through it. Bad names are refused, never rewritten.
#pragma once

namespace protocol {

// True when name is a relative path that stays inside the current folder on Windows and
// on POSIX. Both '\' and '/' are separators. Refused: empty names and empty components,
// absolute paths, drive letters, UNC and device paths, any "." or ".." component,
// ':' anywhere, Windows reserved device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9,
// any case, with or without an extension), components ending in a dot or a blank,
// the characters < > " | ? *, and control characters.
// When it returns false and reason is not null, *reason names the rule that refused.
bool IsSafeRelativePath(const char* name, const char** reason = nullptr);

}  // namespace protocol
