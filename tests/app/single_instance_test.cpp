// The per-user instance lock: a second taker is told the lock is held, a planted link is
// refused, and the lock file lives outside the game folder.
#include "app/posix/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_folder.h"

namespace {

using terminal::InstanceLock;

TEST(InstanceLock, ASecondTakerFindsItHeld) {
  TempFolder folder;
  std::string path = (folder.Path() / "kespatch.lock").string();
  EXPECT_EQ(terminal::TakeInstanceLock(path), InstanceLock::Taken);
  // flock locks belong to the open file, so a second open in this process stands for a
  // second instance.
  EXPECT_EQ(terminal::TakeInstanceLock(path), InstanceLock::HeldByOther);
}

TEST(InstanceLock, RefusesALinkPlantedInItsPlace) {
  TempFolder folder;
  std::string target = (folder.Path() / "victim").string();
  std::string path = (folder.Path() / "kespatch.lock").string();
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  std::string error;
  EXPECT_EQ(terminal::TakeInstanceLock(path, &error), InstanceLock::Failed);
  EXPECT_NE(error.find(path), std::string::npos);
  EXPECT_FALSE(FileExists("victim"));
}

TEST(InstanceLock, LivesInTheRuntimeFolderOrInTmp) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string savedValue = saved != nullptr ? saved : "";
  TempFolder folder;
  setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
  EXPECT_EQ(terminal::InstanceLockPath(), folder.Path().string() + "/kespatch.lock");
  setenv("XDG_RUNTIME_DIR", (folder.Path() / "missing").c_str(), 1);
  EXPECT_EQ(terminal::InstanceLockPath(), "/tmp/kespatch-" + std::to_string(getuid()) + ".lock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(terminal::InstanceLockPath(), "/tmp/kespatch-" + std::to_string(getuid()) + ".lock");
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
}

}  // namespace
