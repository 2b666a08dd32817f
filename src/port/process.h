// Starting the game client: one program, one command line, nothing waits for it.
#pragma once

#include <string>
#include <vector>

namespace port {

// Starts the program that the command line names, with the patch client's environment and
// current folder, and returns whether it was started. Never goes through a shell.
// Windows: CreateProcessA with the command line as it is. POSIX: the command line is split
// as the Windows C runtime splits it (SplitCommandLine); the program is looked for in the
// current folder first, then on PATH. Nothing waits for the started program: a caller
// that wants no zombie sets SIGCHLD aside itself (kespatch does in its main).
bool LaunchProcess(const char* commandLine);

// Splits a command line into arguments by the rules of the Windows C runtime: blanks and
// tabs separate arguments outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote toggles quoting; 2n+1 backslashes before a quote give n
// backslashes and a literal quote; other backslashes are literal; "" inside quotes is a
// literal quote.
std::vector<std::string> SplitCommandLine(const char* commandLine);

// The reverse for arguments after the program name: each argument quoted where needed so
// that SplitCommandLine gives it back unchanged, joined with single blanks. An argument
// without blank, tab or quote (and not empty) stays as it is.
std::string JoinArguments(const std::vector<std::string>& args);

}  // namespace port
