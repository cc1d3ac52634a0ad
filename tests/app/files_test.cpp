// The run's log file with the thinning of earlier ones, DirCreat and GetDBFiles, on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/Files.h"
#include "app/Log.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces an existing file's content. The stream is a
// temporary, so the file is closed and written by the time the function returns.
void Touch(const fs::path& p, const std::string& text = "x\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Lists one level only, with links and folders included by name. A set is used because
// directory_iterator promises no order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs LogDataSet for a program in dir; returns the names in dir/log afterwards (the new file
// is reported separately) and restores the log to standard error.
struct LogRun {
  std::set<std::string> names;
  // Stays empty when no file has both the dated name and the marker line. It is kept apart from
  // names because it depends on the time of the run.
  std::string new_file;
  std::string captured;
};

LogRun RunLogDataSet(const fs::path& dir) {
  LogRun run;
  LogCapture cap;
  // Only the folder part of this path matters: no file called zentrova is created, and the logs
  // are looked for in dir/log.
  std::FILE* f = LogDataSet((dir / "zentrova").string());
  EXPECT_NE(f, nullptr);
  LOG("после открытия");
  // The log must let go of the file before it is closed, or the next LOG would write to a closed
  // FILE.
  LogSetOutput(nullptr);
  if (f) std::fclose(f);
  run.captured = cap.All();
  static const std::regex kForm(R"(\d{4}\.\d{2}\.\d{2} \d{2}\.\d{2}\.\d{2}\.txt)");
  for (const auto& n : Names(dir / "log")) {
    // The new file is the one holding the line logged after it opened.
    fs::path p = dir / "log" / n;
    // Links are sorted out before anything is opened, since is_regular_file and ifstream would
    // both follow them to their targets.
    if (fs::is_symlink(p) || !fs::is_regular_file(p)) {
      run.names.insert(n);
      continue;
    }
    std::ifstream in(p);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::regex_match(n, kForm) && body.find("после открытия") != std::string::npos)
      run.new_file = n;
    else
      run.names.insert(n);
  }
  return run;
}

// Of seven dated files the three oldest go, 01 to 03, and 04 to 07 stay. The file of the current
// run is not one of the four.
TEST(LogDataSet, KeepsFourNewestEarlierFiles) {
  TempDir dir;
  fs::path log = dir.path() / "log";
  for (int d = 1; d <= 7; ++d) Touch(log / fmt::format("2020.01.0{} 10.00.00.txt", d));
  Touch(log / "notes.txt");
  Touch(log / "a");

  LogRun run = RunLogDataSet(dir.path());
  EXPECT_FALSE(run.new_file.empty());
  EXPECT_EQ(run.names, (std::set<std::string>{"2020.01.04 10.00.00.txt", "2020.01.05 10.00.00.txt",
                                              "2020.01.06 10.00.00.txt", "2020.01.07 10.00.00.txt", "notes.txt",
                                              "a"}));
  EXPECT_NE(run.captured.find("Директория программы " + dir.str()), std::string::npos) << run.captured;
  // Both names that are no time are reported and left alone.
  std::size_t unparsable = 0;
  // The ++p steps past the start of each match, so the same message isn't found again.
  for (std::size_t p = 0; (p = run.captured.find("Не удалось извлеч дату из назваеия лог файла", p)) != std::string::npos; ++p)
    ++unparsable;
  EXPECT_EQ(unparsable, 2u) << run.captured;
}

// Six files take part: four of 2021, the .log of 2024 and the one of 2002 in the sub-folder. The
// four newest stay, so 2002 and 2021.03.01 are deleted. The 2001 link is older than the kept files
// but is neither counted nor removed.
TEST(LogDataSet, AnyFourByteExtensionCountsAndLinksAreNotFollowed) {
  TempDir dir;
  TempDir outside;
  fs::path log = dir.path() / "log";
  for (int d = 1; d <= 4; ++d) Touch(log / fmt::format("2021.03.0{} 00.00.00.txt", d));
  Touch(log / "2024.01.02 03.04.05.log");
  // Older than everything: a link to a file elsewhere, and a link to a folder of dated files.
  Touch(outside.path() / "target.txt", "keep me\n");
  Touch(outside.path() / "dir" / "2000.01.01 00.00.00.txt");
  fs::create_symlink(outside.path() / "target.txt", log / "2001.01.01 00.00.00.txt");
  fs::create_directory_symlink(outside.path() / "dir", log / "linked");
  // A real sub-folder is walked: its dated file takes part.
  Touch(log / "old" / "2002.01.01 00.00.00.txt");

  LogRun run = RunLogDataSet(dir.path());
  EXPECT_EQ(run.names, (std::set<std::string>{"2021.03.02 00.00.00.txt", "2021.03.03 00.00.00.txt",
                                              "2021.03.04 00.00.00.txt", "2024.01.02 03.04.05.log",
                                              "2001.01.01 00.00.00.txt", "linked", "old"}));
  // The dated file in the sub-folder is deleted, while the folder itself stays, as "old" among the
  // names above shows.
  EXPECT_FALSE(fs::exists(log / "old" / "2002.01.01 00.00.00.txt"));
  EXPECT_TRUE(fs::is_symlink(log / "2001.01.01 00.00.00.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "target.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "dir" / "2000.01.01 00.00.00.txt"));
}

TEST(LogDataSet, CreatesFolderAndAppendsWithinTheSameSecond) {
  TempDir dir;
  LogRun first = RunLogDataSet(dir.path());
  ASSERT_FALSE(first.new_file.empty());
  EXPECT_NE(first.captured.find("DirCreat: Каталог '" + (dir.path() / "log").string() + "' не существует. Создаем..."),
            std::string::npos);
  // The marker must be the very first line: what was logged while the folder was being created
  // went to the earlier output, not into this file.
  std::ifstream in(dir.path() / "log" / first.new_file);
  std::string line;
  std::getline(in, line);
  // hh:mm:ss file.cpp:line: text
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{2}:\d{2}:\d{2} files_test\.cpp:\d+: после открытия)"))) << line;
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "log" / first.new_file).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(LogDataSet, UnopenableFileLeavesLogOnStandardError) {
  TempDir dir;
  // With a plain file in the folder's place neither listing nor opening can work. LogDataSet
  // returns null, and its error still reaches the capture.
  Touch(dir.path() / "log");  // a file where the folder should be
  LogCapture cap;
  std::FILE* f = LogDataSet((dir.path() / "zentrova").string());
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(cap.Contains("ОШИБКА!!! Не удалось просмотреть каталог (")) << cap.All();
}

TEST(DirCreat, CreatesParentsAndLeavesExistingNames) {
  TempDir dir;
  LogCapture cap;
  // None of the three levels exists yet, so one call has to create them all.
  std::string deep = (dir.path() / "a" / "b" / "c").string();
  DirCreat(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(cap.Contains("DirCreat: Каталог '" + deep + "' не существует. Создаем..."));
  EXPECT_TRUE(cap.Contains("DirCreat: Каталог '" + deep + "' успешно создан."));
  // Masks out the write bit for others, which must not be set on a new folder.
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::others_write, fs::perms::none);

  Touch(dir.path() / "file");
  // An existing name, file or folder, must add no log line, so the count has to stay the same over
  // both calls.
  std::size_t before = cap.Lines().size();
  DirCreat((dir.path() / "file").string());
  DirCreat(deep);
  EXPECT_EQ(cap.Lines().size(), before);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));

  // Looking up a path below a regular file fails with ENOTDIR and not with "no such file", so the
  // existence check itself reports the error and nothing is created.
  DirCreat((dir.path() / "file" / "under").string());
  EXPECT_TRUE(cap.Contains("DirCreat: ОШИБКА!!! Не удалось проверить существование каталога '"));
}

TEST(GetDBFiles, ListsRecordDatabasesInNameOrder) {
  TempDir dir;
  // GetDBFiles takes no path and looks in db under the working directory, hence the change of
  // folder. Declared after dir, it is undone before dir is destroyed.
  ScopedChdir cd(dir.path());
  // The stale name shows that the list is emptied even when the call fails, here because there is
  // no db folder yet.
  std::vector<std::string> names{"stale"};
  EXPECT_FALSE(GetDBFiles(&names).ok());
  EXPECT_TRUE(names.empty());

  // Only names ending in exactly .db count: x.DB differs in case, and .bak and .lock come after
  // the .db. User.db is created before NN.db, so the expected order comes from sorting.
  for (const char* n : {"User.db", "NN.db", "NN.db.bak", "readme.txt", "x.DB", "Bot.db.lock"}) Touch(dir.path() / "db" / n);
  fs::create_directories(dir.path() / "db" / "Price");
  Touch(dir.path() / "db" / "Price" / "BTCUSDT.db");
  // A folder is left out even if its name ends in .db, and BTCUSDT.db is not listed because
  // sub-folders are not entered.
  fs::create_directories(dir.path() / "db" / "Folder.db");
  ASSERT_TRUE(GetDBFiles(&names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"NN.db", "User.db"}));
}

}  // namespace

}  // namespace zentrova
