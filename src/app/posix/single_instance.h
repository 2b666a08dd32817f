// One kespatch per user: a lock on a file outside the game folder, held for the life of
// the process, so two clients never patch (or launch the game) at the same time.
#pragma once

#include <string>

namespace terminal {

enum class InstanceLock {
  Taken,        // this process holds the lock until it ends
  HeldByOther,  // another process (of this user) holds it
  Failed,       // the lock file could not be opened or locked
};

// The lock file: $XDG_RUNTIME_DIR/kespatch.lock when that folder is set, else
// /tmp/kespatch-<uid>.lock.
std::string InstanceLockPath();

// Opens (creating it with mode 0600, never through a symbolic link) and locks path without
// waiting (flock). The descriptor is never closed and not inherited by the game client.
// On Failed, *error (if given) says why.
InstanceLock TakeInstanceLock(const std::string& path, std::string* error = nullptr);

}  // namespace terminal
