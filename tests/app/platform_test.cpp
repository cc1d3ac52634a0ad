// The POSIX layer's errors, one mapping for every call: a missing name is NotFound, any other
// failure IOError, each with the call's context and the system's text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "app/Platform.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

TEST(Platform, ErrnoMapsToOneCategoryWithContext) {
  Status missing = ErrnoStatus("open /x", ENOENT);
  EXPECT_EQ(missing.code(), Status::Code::kNotFound);
  EXPECT_EQ(missing.message(), std::string("open /x: ") + std::strerror(ENOENT));
  Status denied = ErrnoStatus("open /x", EACCES);
  EXPECT_EQ(denied.code(), Status::Code::kIOError);
  EXPECT_EQ(denied.message(), std::string("open /x: ") + std::strerror(EACCES));
  // With no context the separating colon is left out too, so the message is the system's text
  // alone.
  EXPECT_EQ(ErrnoStatus("", EIO).message(), std::strerror(EIO));
}

TEST(Platform, EveryCallMapsAMissingNameToNotFound) {
  TempDir dir;
  Env* env = RealEnv();
  const std::string none = dir.str() + "/none";
  const std::string file = dir.str() + "/file";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // calls below use it as if it were a folder.
  std::ofstream(file) << "x";
  FileHandle h;
  bool flag = false;

  struct Case {
    const char* what;
    Status st;
    Status::Code code;
    std::string context;
  };
  // The calls run in order while this array is built, and each is expected to fail, so none
  // changes the folder for the next. The contexts of rename and link end in a space to pin the
  // whole first name.
  const Case cases[] = {
      {"remove", env->Remove(none), Status::Code::kNotFound, "remove"},
      {"rename", env->Rename(none, dir.str() + "/to"), Status::Code::kNotFound, "rename " + none + " "},
      {"link", env->Link(none, dir.str() + "/to", &flag), Status::Code::kNotFound, "link " + none + " "},
      {"open existing", env->OpenExisting(none, &h), Status::Code::kNotFound, "open " + none},
      {"is dir", env->IsDir(none, &flag), Status::Code::kNotFound, "stat " + none},
      {"open in a missing folder", env->OpenFile(none + "/f", false, 0644, &h), Status::Code::kNotFound,
       "open " + none + "/f"},
      {"sync a missing folder", env->SyncDir(none), Status::Code::kNotFound, "open " + none},
      // A name below a plain file: ENOTDIR, a failure that is no absence.
      {"open below a file", env->OpenFile(file + "/f", false, 0644, &h), Status::Code::kIOError,
       "open " + file + "/f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.st.code(), c.code) << c.what << ": " << c.st.message();
    // rfind with position 0 is a prefix test: the context must open the message, whatever system
    // text follows.
    EXPECT_EQ(c.st.message().rfind(c.context, 0), 0u) << c.what << ": " << c.st.message();
  }
  // The same handle went through each failed open, so none of them may leave it looking open.
  EXPECT_FALSE(h.valid());
}

TEST(Platform, AHandleNamesTheFileItOpened) {
  TempDir dir;
  Env* env = RealEnv();
  const std::string path = dir.str() + "/f";
  FileHandle h;
  // The folder is new, so this open also creates the file. The missing-folder case above shows
  // that it does not create parents.
  ASSERT_TRUE(env->OpenFile(path, false, 0600, &h).ok());
  ASSERT_TRUE(h.valid());
  const std::string text = "written through the handle";
  ASSERT_TRUE(WriteFull(env, h, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0).ok());
  int64_t size = 0;
  ASSERT_TRUE(env->FileSize(h, &size).ok());
  EXPECT_EQ(size, int64_t(text.size()));
  // Ties the handle to the name on disk, which the size check above cannot do. It runs before
  // Close, while the handle is still valid.
  EXPECT_TRUE(env->SameFile(h, path));
  EXPECT_TRUE(env->Close(h).ok());
}

}  // namespace

}  // namespace zentrova
