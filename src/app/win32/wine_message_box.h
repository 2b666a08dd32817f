// MessageBoxA that Wine paints.
//
// On Windows this is MessageBoxA itself. Under Wine (ntdll exports wine_get_version) it
// is MessageBoxA too, with one change: before the box first shows, it is moved out of any
// visible top-level window of this process that wholly contains it (see box_placement.h:
// Wine 8 leaves such a window black); and Escape and the close request answer as on
// Windows, where Wine 8 answers IDCANCEL for every box: IDOK for MB_OK, nothing for
// MB_YESNO and MB_ABORTRETRYIGNORE (the close box is grayed), IDCANCEL for the rest.
// Text, caption, icon, buttons, default button, owner, modality and the other answers
// are MessageBoxA's own.
// Texts are passed through unchanged, so they are in the ANSI code page (949 for the
// client), as for MessageBoxA.
#pragma once

#include <windows.h>

// Returns what MessageBoxA returns (IDOK, IDYES, IDNO, ..., or 0 when no box could be
// shown). Any thread; the box runs modally on the calling thread.
int ShowMessageBoxWineSafe(HWND owner, const char* text, const char* caption, UINT type);

namespace winebox {

// True when running under Wine.
bool RunningUnderWine();

// For tests: whether the placement fix is applied. Default: RunningUnderWine().
void SetWineFixForTesting(bool on);

}  // namespace winebox
