// The working folder's lock: one program at a time writes its databases.
#include <unistd.h>

#include <string>

#include "app/Platform.h"
#include "storage/BD.h"

namespace zentrova {

Status HoldWorkingFolder(std::string* holder) {
  holder->clear();
  Env* env = PosixEnv();
  Status st = env->MakeDir("db", 0750);
  if (!st.ok()) return st;
  FileHandle fd;
  st = env->OpenFile(kWorkingFolderLock, false, 0600, &fd);
  if (!st.ok()) return st;
  bool busy = false;
  st = env->Lock(fd, true, &busy);
  if (st.ok() && busy) {
    uint8_t buf[32];
    size_t got = 0;
    if (env->ReadAt(fd, buf, sizeof buf, 0, &got).ok()) {
      for (size_t i = 0; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) holder->push_back(char(buf[i]));
    }
    env->Close(fd).IgnoreError();
    return Status::AlreadyExists(std::string(kWorkingFolderLock) + " is held");
  }
  if (!st.ok()) {
    env->Close(fd).IgnoreError();
    return st;
  }
  // The handle stays open (and locked) until the process ends.
  const std::string pid = std::to_string(::getpid()) + "\n";
  st = env->Truncate(fd, 0);
  if (st.ok()) st = WriteFull(env, fd, reinterpret_cast<const uint8_t*>(pid.data()), pid.size(), 0);
  // The id only names the holder to a second copy; the lock is what keeps it out.
  if (!st.ok()) st.IgnoreError();
  return Status::OK();
}

}  // namespace zentrova
