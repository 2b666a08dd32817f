// Diagnostic traces. Every trace of the client goes through TraceHook; as shipped its
// target does nothing, so a trace costs one call. Traces are never translated.
#pragma once

// printf-like: the compiler checks literal formats (here and at every TraceHook call).
typedef void (*TraceFunction)(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process-wide trace target. Never null. Set it before other threads start.
extern TraceFunction TraceHook;

// The shipped target: discards the trace.
[[gnu::format(printf, 1, 2)]] void TraceNothing(const char* format, ...);

// For support: when the environment variable KESPATCH_TRACE_FILE names a file, every
// trace is appended to it as one line (opened, written and closed per trace). Returns
// whether the file target was installed.
bool InstallTraceFileFromEnvironment();
