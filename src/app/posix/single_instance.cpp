// The per-user instance lock of the Linux client.
#include "app/posix/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace terminal {

std::string InstanceLockPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::string(runtime) + "/kespatch.lock";
  }
  return "/tmp/kespatch-" + std::to_string(getuid()) + ".lock";
}

InstanceLock TakeInstanceLock(const std::string& path, std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = path + ": " + what + ": " + std::strerror(errno);
    return InstanceLock::Failed;
  };
  // O_NOFOLLOW: in a shared /tmp another user could plant a link to a file of ours.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open the lock file");
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return fail("the lock file is not a file of this user");
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int lockErrno = errno;
    close(fd);
    if (lockErrno == EWOULDBLOCK) return InstanceLock::HeldByOther;
    errno = lockErrno;
    return fail("cannot lock the lock file");
  }
  return InstanceLock::Taken;  // fd stays open: the lock lives as long as the process
}

}  // namespace terminal
