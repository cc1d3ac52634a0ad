// Record store and raw operations, each in a fresh working folder.

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "app/Platform.h"
#include "app/Record.h"
#include "app/RecordStore.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zentrova {

// Covers one field of each kind the tests need: text, integer, double, list and flag. The defaults
// are finite, so a record left unset can still be saved.
struct BDTestRecStruct {
  std::string Name;
  int64_t Count = 0;
  double Price = 0;
  std::vector<double> List;
  bool Flag = false;
};
// The order given here is the order of the fields in the stored JSON; SaveAndLoadInFreshFolder
// compares the start of the text, so moving a field breaks it.
ZENTROVA_RECORD(BDTestRecStruct, Name, Count, Price, List, Flag);

namespace {

namespace fs = std::filesystem;

class BDRecordTest : public ::testing::Test {
 protected:
  // Must stay ahead of cd_, which is built from its path. Members are destroyed in reverse order,
  // so cd_ goes first.
  TempDir dir_{"bdrecord"};
  ScopedChdir cd_{dir_.path()};
};

// With both bounds absent the interval is the whole bucket, and the "Key" selection lets the value
// list be null. A failed read is recorded but does not stop the calling test.
std::vector<std::string> AllKeys(const std::string& path) {
  std::vector<std::string> keys;
  EXPECT_TRUE(DBLoadIntervalRaw(path, kBucketDefault, std::nullopt, "Key", std::nullopt, &keys, nullptr).ok());
  return keys;
}

// A database file, or its lock file, that is a symbolic link is refused with a line: a link to
// a missing file elsewhere would otherwise have the save create and fill that file.
TEST_F(BDRecordTest, LinksInTheDatabaseFolderAreNotFollowed) {
  TempDir elsewhere{"bdrecord-elsewhere"};
  fs::create_directories("db");
  struct Case {
    const char* what;
    std::string link;
  };
  for (const Case& c : {Case{"the database file", "db/Account.db"}, Case{"its lock file", "db/Account.db.lock"}}) {
    SCOPED_TRACE(c.what);
    const fs::path target = elsewhere.path() / "planted.db";
    // Both cases share this target, so it has to be gone before each one; otherwise its presence
    // later would not prove that the link was followed.
    fs::remove(target);
    fs::remove(c.link);
    fs::create_symlink(target, c.link);
    LogCapture log;
    BDTestRecStruct rec{"secret", 1, 0, {}, false};
    EXPECT_FALSE(DBSave("Account", "Key", rec).ok());
    EXPECT_FALSE(fs::exists(target)) << "the link was followed";
    EXPECT_TRUE(log.Contains("symbolic link, not followed")) << c.what;
    // A load is tried too because opening a missing database for loading creates it, so it could
    // fill the link's target just as a save could.
    BDTestRecStruct got;
    EXPECT_FALSE(DBLoad("Account", "Key", &got).ok());
    EXPECT_FALSE(fs::exists(target));
    // With this link gone, db/Account.db is an absent name in the second case, and the refusal
    // there can come from the lock file alone.
    fs::remove(c.link);
  }
}

// A folder below db/ that is a symbolic link is refused with a line, as a linked file is:
// nothing is created or read where it points, whether the path comes from the layer's own
// folder helper or is handed to a raw operation.
TEST_F(BDRecordTest, LinkedFoldersBelowTheDatabaseFolderAreNotFollowed) {
  TempDir elsewhere{"bdrecord-elsewhere"};
  fs::create_directories("db");
  fs::create_symlink(elsewhere.path(), "db/Price");
  fs::create_symlink(elsewhere.path(), "db/DataTrain");
  const std::string set(64, 'a');
  LogCapture log;
  std::vector<BDPriceStruct> candles(3);
  // Gives 1600000000000, 1600000060000 and 1600000120000: three distinct times, inside the range
  // loaded at the end, where three candles are expected.
  for (size_t i = 0; i < candles.size(); ++i) candles[i].OpenTime = 1600000000000 + int64_t(i) * 60000;
  EXPECT_FALSE(BDPriceSave("BNBUSDT", candles).ok());
  std::vector<BDPriceStruct> got;
  EXPECT_FALSE(BDPriceLoad("BNBUSDT", 0, 0, &got).ok());
  EXPECT_FALSE(BDDataTrainSave(set, {0}, {{1, 2}}).ok());
  EXPECT_FALSE(DBSavePackRaw("db/Price/BNBUSDT.db", kBucketDefault, {"k"}, {"v"}).ok());
  std::vector<std::string> values;
  EXPECT_FALSE(DBLoadPackRaw("db/DataTrain/" + set + ".db", kBucketDefault, {"k"}, &values).ok());
  // The target folder began empty, so this one check covers all the saves and loads above.
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "a link was followed";
  EXPECT_TRUE(log.Contains("ОШИБКА!!! open db/Price: symbolic link, not followed\n")) << log.All();
  EXPECT_TRUE(log.Contains("ОШИБКА!!! open db/DataTrain: symbolic link, not followed\n")) << log.All();
  // The raw operation wraps the same reason in a message of its own, so both forms are looked for.
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Не удалось открыть файл (open db/Price: symbolic link, not followed)\n"))
      << log.All();
  EXPECT_TRUE(fs::is_symlink("db/Price")) << "the link itself is left alone";

  // In its place a real folder serves as ever.
  fs::remove("db/Price");
  // Removing the link did not touch its target, and no folder stands in its place, so this save
  // has to make db/Price itself.
  ASSERT_TRUE(BDPriceSave("BNBUSDT", candles).ok());
  ASSERT_TRUE(BDPriceLoad("BNBUSDT", 1600000000000, 1700000000000, &got).ok());
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(fs::is_regular_file("db/Price/BNBUSDT.db"));
}

namespace {

// Notes the mode of every file the layer opens (creating it when missing).
class ModeRecorder : public EnvWrapper {
 public:
  ModeRecorder() : EnvWrapper(RealEnv()) {}
  // The mode is noted before the call is passed on, so an open that fails is recorded too. The
  // real environment still does the work, which lets the test check the files on disk as well.
  Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) override {
    Note(path, mode);
    return EnvWrapper::OpenFile(path, readOnly, mode, fd);
  }
  Status OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) override {
    Note(path, mode);
    return EnvWrapper::OpenLockFile(path, mode, fd);
  }
  // Returns a copy made under the lock, so the caller can walk it without holding mu_.
  std::vector<std::pair<std::string, uint32_t>> Modes() {
    std::lock_guard<std::mutex> lock(mu_);
    return modes_;
  }

 private:
  void Note(const std::string& path, uint32_t mode) {
    std::lock_guard<std::mutex> lock(mu_);
    modes_.emplace_back(path, mode);
  }
  // Guards modes_. Note releases it before the open is forwarded, so the lock is not held during
  // file work.
  std::mutex mu_;
  std::vector<std::pair<std::string, uint32_t>> modes_;
};

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. If stat fails, the
// zeroed struct makes the result 0 after the failure is recorded.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

}  // namespace

// With db/ open to others (0755) and an ordinary umask, database and lock files are the
// owner's alone: new ones, compacted copies, and files an older run left readable.
TEST_F(BDRecordTest, DatabaseFilesAreTheOwnersAloneWhateverTheFolderMode) {
  // The umask belongs to the whole process, so the old one is kept to be put back. Under 022 a
  // file asked for with 0666 would come out as 0644, so a final 0600 cannot be the umask's doing.
  const mode_t old_umask = ::umask(022);
  fs::create_directories("db");
  fs::permissions("db", fs::perms(0755));
  // Declared outside the block so that it outlives the ScopedEnv pointing at it and can be read
  // afterwards.
  ModeRecorder env;
  {
    ScopedEnv use(&env);
    BDTestRecStruct rec{"bot", 1, 0, {}, false};
    ASSERT_TRUE(DBSave("Bot", "BotName", rec).ok());
    std::vector<BDPriceStruct> candles(2);
    candles[1].OpenTime = 60000;
    ASSERT_TRUE(BDPriceSave("BNBUSDT", candles).ok());
    ASSERT_TRUE(BDDataTrainSave(std::string(64, 'b'), {0}, {{1}}).ok());
    ASSERT_TRUE(Defragmentation("db/Bot.db").ok());
  }
  ::umask(old_umask);
  const auto modes = env.Modes();
  // Without this, an empty list would let the loop below pass having checked nothing.
  EXPECT_FALSE(modes.empty());
  // Checks the mode asked for at the open, not just the final one: a file created wider and
  // narrowed later would be readable to others in between.
  for (const auto& [path, mode] : modes) EXPECT_EQ(mode, 0600u) << path;
  EXPECT_EQ(ModeOf("db/Bot.db"), 0600u) << "the compacted copy";
  EXPECT_EQ(ModeOf("db/Price/BNBUSDT.db"), 0600u);
  EXPECT_EQ(ModeOf("db/DataTrain/" + std::string(64, 'b') + ".db"), 0600u);
  EXPECT_EQ(ModeOf("db/Price"), 0750u) << "folders the layer makes";

  // A file (and a lock file left behind) that an older run made readable to others is the
  // owner's alone after the next operation on it, a load too.
  ASSERT_EQ(::chmod("db/Bot.db", 0644), 0);
  BDTestRecStruct got;
  ASSERT_TRUE(DBLoad("Bot", "BotName", &got).ok());
  EXPECT_EQ(ModeOf("db/Bot.db"), 0600u);
  EXPECT_EQ(got.Name, "bot");
}

// A fresh working folder has no db/: the first save makes it.
TEST_F(BDRecordTest, SaveAndLoadInFreshFolder) {
  ASSERT_FALSE(fs::exists("db"));
  // 1.25 and 2.5 are exact in binary, so the loaded numbers can be compared without a tolerance.
  BDTestRecStruct rec{"alpha", 42, 1.25, {1, 2.5}, true};
  ASSERT_TRUE(DBSave("User", "GUISettings", rec).ok());
  EXPECT_TRUE(fs::is_regular_file("db/User.db"));
  EXPECT_FALSE(fs::exists("db/User.db.lock")) << "lock file stays after close";
  BDTestRecStruct got;
  ASSERT_TRUE(DBLoad("User", "GUISettings", &got).ok());
  EXPECT_EQ(got.Name, "alpha");
  EXPECT_EQ(got.Count, 42);
  EXPECT_EQ(got.Price, 1.25);
  EXPECT_EQ(got.List, (std::vector<double>{1, 2.5}));
  EXPECT_TRUE(got.Flag);

  // The stored value is the record's JSON with its field names; the key its JSON text.
  std::vector<std::string> values;
  // The raw key includes its quotes: GUISettings is 11 characters, the stored key 13. Without them
  // the raw load would not find the record.
  ASSERT_TRUE(DBLoadPackRaw("db/User.db", kBucketDefault, {"\"GUISettings\""}, &values).ok());
  ASSERT_EQ(values.size(), 1u);
  std::string json;
  ASSERT_TRUE(EncodeJson(rec, &json).ok());
  EXPECT_EQ(values[0], json);
  // rfind from position 0 is a starts-with test. It stops at the opening bracket, so the spelling
  // of the list's numbers is left to the comparison above.
  EXPECT_EQ(values[0].rfind(R"({"Name":"alpha","Count":42,"Price":1.25,"List":[)", 0), 0u) << values[0];

  // Replacing keeps one key.
  rec.Count = 7;
  ASSERT_TRUE(DBSave("User", "GUISettings", rec).ok());
  ASSERT_TRUE(DBLoad("User", "GUISettings", &got).ok());
  EXPECT_EQ(got.Count, 7);
  EXPECT_EQ(AllKeys("db/User.db").size(), 1u);
}

TEST_F(BDRecordTest, LoadIsLenientFieldByField) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "Bot", &path).ok());
  // Written raw because DBSave encodes a whole record and could not produce these partial,
  // mismatched or cut-off values.
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault,
                            {"\"partial\"", "\"wrongkind\"", "\"broken\"", "\"null\""},
                            {R"({"Name":"p","Unknown":5})", R"({"Name":"w","Count":"x","Price":2.5})", R"({"Name":)",
                             "null"})
                  .ok());
  // Each field differs from its default, so a kept value can be told from one that was reset.
  const BDTestRecStruct before{"keep", 9, 3.5, {4}, true};

  BDTestRecStruct r = before;
  ASSERT_TRUE(DBLoad("Bot", "partial", &r).ok());
  EXPECT_EQ(r.Name, "p");
  EXPECT_EQ(r.Count, 9);  // not named: kept
  EXPECT_EQ(r.List, std::vector<double>{4});

  LogCapture log;
  r = before;
  Status st = DBLoad("Bot", "wrongkind", &r);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.Name, "w");
  // Price comes after the mismatched Count in the stored text, so decoding goes on past the bad
  // field even though the load reports failure.
  EXPECT_EQ(r.Price, 2.5);
  EXPECT_EQ(r.Count, 9);  // the mismatched field is left
  EXPECT_TRUE(log.Contains("Предупреждение! DBLoad: Unmarshal: "));
  EXPECT_TRUE(log.Contains("               DB = db/Bot.db; Key = wrongkind  \n"));

  r = before;
  // Text that is cut short changes no field, unlike a mismatched kind, where the good fields are
  // still taken.
  EXPECT_FALSE(DBLoad("Bot", "broken", &r).ok());
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Count, 9);

  r = before;
  // A JSON null counts as success and changes nothing, so the status alone does not tell the
  // caller that fields were filled.
  EXPECT_TRUE(DBLoad("Bot", "null", &r).ok());
  EXPECT_EQ(r.Name, "keep");
}

TEST_F(BDRecordTest, MissingFileBucketAndKey) {
  BDTestRecStruct r;
  Status st = DBLoad("NN", "x", &r);
  EXPECT_EQ(st.message(), "Bucket not found");
  EXPECT_TRUE(fs::is_regular_file("db/NN.db")) << "a load leaves an empty database behind";
  // The save creates the bucket, so the same missing key now gives a different message.
  ASSERT_TRUE(DBSave("NN", "y", r).ok());
  EXPECT_EQ(DBLoad("NN", "x", &r).message(), "Key not found");
}

TEST_F(BDRecordTest, KeyEscapingRoundTrips) {
  BDTestRecStruct r{"v", 1, 0, {}, false};
  // The byte 0xff occurs in no valid UTF-8 text, so this key cannot be written to JSON as it
  // stands.
  const std::string invalid = "bad\xff" "key";
  ASSERT_TRUE(DBSave("Account", "a<b&c", r).ok());
  ASSERT_TRUE(DBSave("Account", invalid, r).ok());
  std::vector<std::string> raw = AllKeys("db/Account.db");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], "\"a\\u003cb\\u0026c\"");
  // Two quotes, three letters and two six-character escapes: 2 + 3 + 12 = 17.
  EXPECT_EQ(raw[0].size(), 17u);
  EXPECT_EQ(raw[1], "\"bad\\ufffdkey\"");
  std::vector<std::string> keys;
  ASSERT_TRUE(DBKeyList("Account", &keys).ok());
  // EF BF BD is U+FFFD in UTF-8. The original byte is lost, so the listed name is not the one
  // passed to DBSave.
  EXPECT_EQ(keys, (std::vector<std::string>{"a<b&c", "bad\xEF\xBF\xBDkey"}));
  BDTestRecStruct got;
  EXPECT_TRUE(DBLoad("Account", "a<b&c", &got).ok());
  EXPECT_TRUE(DBLoad("Account", invalid, &got).ok()) << "the same replacement finds it again";
}

TEST_F(BDRecordTest, NonFiniteRecordIsRefused) {
  LogCapture log;
  // JSON has no number for these values. Each is tried as a plain field and as a list element,
  // since either must make the whole save fail.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    BDTestRecStruct r{"n", 1, bad, {}, false};
    EXPECT_FALSE(DBSave("User", "bad", r).ok());
    BDTestRecStruct l{"n", 1, 0, {1, bad}, false};
    EXPECT_FALSE(DBSave("User", "bad", l).ok());
  }
  EXPECT_TRUE(log.Contains("Предупреждение! Marshal: "));
  BDTestRecStruct got;
  EXPECT_NE(DBLoad("User", "bad", &got).message(), "");
  EXPECT_FALSE(DBLoad("User", "bad", &got).ok()) << "nothing was stored";
}

TEST_F(BDRecordTest, RefusedDatabaseNamesTouchNoFile) {
  BDTestRecStruct r;
  std::vector<std::string> keys;
  // The explicit length keeps the zero byte and what follows; without it the string would end at
  // "Us" and be an ordinary name.
  const std::string nul("Us\0er", 5);
  for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string(""), nul,
                                  std::string(5000, 'N'), std::string("/tmp/x"), std::string("db/User")}) {
    EXPECT_EQ(DBSave(name, "k", r).code(), Status::Code::kInvalidArgument);
    EXPECT_EQ(DBLoad(name, "k", &r).code(), Status::Code::kInvalidArgument);
    EXPECT_EQ(DBKeyList(name, &keys).code(), Status::Code::kInvalidArgument);
  }
  // Not even db/ may exist, so the name has to be refused before the folder is made, for loads and
  // key lists as well as saves.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  // Raw paths must at least be file names.
  EXPECT_FALSE(DBSavePackRaw("", kBucketDefault, {}, {}).ok());
  EXPECT_FALSE(DBSavePackRaw(std::string("db/a\0b", 6), kBucketDefault, {}, {}).ok());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(BDRecordTest, SavePackRawCases) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "User", &path).ok());
  {
    LogCapture log;
    // The lengths are compared before the file is opened, so a mismatch of 3 keys to 2 values
    // leaves no database behind.
    EXPECT_EQ(DBSavePackRaw(path, kBucketDefault, {"a", "b", "c"}, {"1", "2"}).message(), "Invalid data");
    EXPECT_TRUE(log.Contains("ОШИБКА!!! длина KeyPack (3) не совпадает с ValuePack (2)"));
    EXPECT_FALSE(fs::exists(path));
  }
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {}, {}).ok());
  EXPECT_TRUE(AllKeys(path).empty()) << "empty lists still create the bucket";
  // Pairs are written in list order, so for a repeated key the last value stays.
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {"k", "k"}, {"first", "second"}).ok());
  std::vector<std::string> v;
  ASSERT_TRUE(DBLoadPackRaw(path, kBucketDefault, {"k"}, &v).ok());
  EXPECT_EQ(v, std::vector<std::string>{"second"});
  {
    LogCapture log;
    EXPECT_FALSE(DBSavePackRaw(path, kBucketDefault, {""}, {"x"}).ok());
    EXPECT_TRUE(log.Contains("ОШИБКА!!!   Транзакции: key required \n"));
  }
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {"ka", "kb"}, {"va", "vb"}).ok());
  // Loading stops at the first missing key: "ka" is found, "kx" is not, and "kb" is not returned
  // although it exists. The output keeps what was read before the stop, and its earlier content is
  // gone.
  EXPECT_EQ(DBLoadPackRaw(path, kBucketDefault, {"ka", "kx", "kb"}, &v).message(), "Key not found");
  EXPECT_EQ(v, std::vector<std::string>{"va"});
  EXPECT_EQ(DBLoadPackRaw(path, "Other", {"ka"}, &v).message(), "Bucket not found");
  // Binary values come back unchanged.
  const std::string bin("\0\xff\x01", 3);
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {bin}, {bin}).ok());
  ASSERT_TRUE(DBLoadPackRaw(path, kBucketDefault, {bin}, &v).ok());
  EXPECT_EQ(v, std::vector<std::string>{bin});
}

TEST_F(BDRecordTest, IntervalTable) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "User", &path).ok());
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {"a", "b", "c"}, {"A", "B", "C"}).ok());
  using Opt = std::optional<std::string>;
  struct Case {
    Opt from, to;
    std::vector<std::string> keys;
  };
  // Both bounds are inclusive and need not be stored keys: "bb" to "c" starts at "c". Absent and
  // empty differ: an absent bound leaves that end open, while an empty one with the other absent
  // picks just the first or last pair. Two empty bounds select nothing, but an empty start with a
  // real end reads from the beginning.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"a", "b", "c"}},
      {"", std::nullopt, {"a"}},
      {std::nullopt, "", {"c"}},
      {"b", std::nullopt, {"b", "c"}},
      {std::nullopt, "b", {"a", "b"}},
      {"a", "b", {"a", "b"}},
      {"bb", "c", {"c"}},
      {"c", "a", {}},
      {"", "", {}},
      {"", "b", {"a", "b"}},
      {"d", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> k, v;
    ASSERT_TRUE(DBLoadIntervalRaw(path, kBucketDefault, c.from, "Key-Value", c.to, &k, &v).ok());
    EXPECT_EQ(k, c.keys) << c.from.value_or("<absent>") << " .. " << c.to.value_or("<absent>");
    ASSERT_EQ(v.size(), k.size());
    // Each value is its key in upper case ('b' - 'a' + 'A' is 'B'), so this shows that keys and
    // values stay paired.
    for (size_t i = 0; i < k.size(); ++i) EXPECT_EQ(v[i], std::string(1, static_cast<char>(k[i][0] - 'a' + 'A')));
    std::vector<std::string> k2, v2;
    ASSERT_TRUE(DBLoadIntervalRaw(path, kBucketDefault, c.from, "Key", c.to, &k2, &v2).ok());
    EXPECT_EQ(k2, c.keys);
    EXPECT_TRUE(v2.empty());
    // k2 still holds the keys from the call before, so this also checks that the list not selected
    // is cleared.
    ASSERT_TRUE(DBLoadIntervalRaw(path, kBucketDefault, c.from, "Value", c.to, &k2, &v2).ok());
    EXPECT_TRUE(k2.empty());
    EXPECT_EQ(v2, v);
  }
  std::vector<std::string> k, v;
  EXPECT_FALSE(DBLoadIntervalRaw(path, kBucketDefault, std::nullopt, "Other", std::nullopt, &k, &v).ok());

  // An empty bucket: the first-pair and last-pair selections still add one empty entry.
  std::string empty;
  ASSERT_TRUE(DBtoPath("", "Bot", &empty).ok());
  ASSERT_TRUE(DBSavePackRaw(empty, kBucketDefault, {}, {}).ok());
  // One entry in the result therefore does not prove that a pair exists; a caller has to look at
  // whether it is empty.
  ASSERT_TRUE(DBLoadIntervalRaw(empty, kBucketDefault, std::string(), "Key", std::nullopt, &k, &v).ok());
  EXPECT_EQ(k, std::vector<std::string>{""});
  ASSERT_TRUE(DBLoadIntervalRaw(empty, kBucketDefault, std::nullopt, "Value", std::string(), &k, &v).ok());
  EXPECT_EQ(v, std::vector<std::string>{""});
  ASSERT_TRUE(DBLoadIntervalRaw(empty, kBucketDefault, std::nullopt, "Key", std::nullopt, &k, &v).ok());
  EXPECT_TRUE(k.empty());
  // A file never written has no bucket.
  std::string fresh;
  ASSERT_TRUE(DBtoPath("", "NN", &fresh).ok());
  EXPECT_EQ(DBLoadIntervalRaw(fresh, kBucketDefault, std::nullopt, "Key", std::nullopt, &k, &v).message(),
            "Bucket not found");
}

TEST_F(BDRecordTest, DeleteKey) {
  BDTestRecStruct r;
  ASSERT_TRUE(DBSave("NN", "set1", r).ok());
  ASSERT_TRUE(DBSave("NN", "set2", r).ok());
  EXPECT_TRUE(DBDeleteKey("db/NN.db", kBucketDefault, "set1").ok());
  // Deleting a key that is not there succeeds and leaves the others alone; a missing bucket,
  // below, is an error.
  EXPECT_TRUE(DBDeleteKey("db/NN.db", kBucketDefault, "never").ok());
  EXPECT_EQ(NNList(), std::vector<std::string>{"set2"});
  LogCapture log;
  EXPECT_EQ(DBDeleteKey("db/NN.db", "Nope", "set2").message(), "Bucket not found");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! DBDeleteKey: БД \"db/NN.db\"; Коллекция \"Nope\". Коллекция не найдена! \n"));
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Транзакция (Bucket not found)"));
}

TEST_F(BDRecordTest, KeyListsSkipNonTextKeys) {
  EXPECT_TRUE(NNList().empty());  // makes db/, loads nothing
  ASSERT_TRUE(DBSavePackRaw("db/NN.db", kBucketDefault, {"\"a\"", "\"b_r\"", "\"c\""}, {"{}", "{}", "{}"}).ok());
  EXPECT_EQ(NNList(), (std::vector<std::string>{"a", "b_r", "c"}));
  // The second key in order is not a JSON text: the names before it are returned.
  ASSERT_TRUE(DBSavePackRaw("db/NN.db", kBucketDefault, {"\"a1\""}, {"{}"}).ok());
  ASSERT_TRUE(DBSavePackRaw("db/NN.db", kBucketDefault, {"\"a0"}, {"{}"}).ok());  // sorts between "a" and "a1"
  LogCapture log;
  // Raw keys sort by byte. After the shared quote and "a" come 0x22, 0x30 and 0x31, giving "a",
  // the unterminated a0, then "a1". The list ends at a0, so "a1", "b_r" and "c" are left out
  // although they are valid.
  EXPECT_EQ(NNList(), std::vector<std::string>{"a"});
  EXPECT_TRUE(log.Contains("Предупреждение! Unmarshal: "));
  EXPECT_TRUE(log.Contains("               DB = db/NN.db; Key =   \n"));

  // Binary keys (as in a candle file) are skipped one by one, without an error.
  ASSERT_TRUE(DBSavePackRaw("db/Bot.db", kBucketDefault, {std::string("\0\0\x01", 3), "\x02\x03"}, {"x", "y"}).ok());
  // A fresh capture, so that the warning from the NN list above is not counted below.
  LogCapture log2;
  // The old entry must disappear even though no key is added.
  std::vector<std::string> keys{"stale"};
  EXPECT_TRUE(DBKeyList("Bot", &keys).ok());
  EXPECT_TRUE(keys.empty());
  size_t warnings = 0;
  for (const auto& l : log2.Lines()) warnings += l.find("Предупреждение! Unmarshal: ") != std::string::npos;
  // One warning for each of the two binary keys shows that the walk goes on after the first.
  EXPECT_EQ(warnings, 2u);

  LogCapture log3;
  // Here the missing bucket reaches the caller as an error, whereas NNList at the start of this
  // test gave an empty list.
  EXPECT_EQ(DBKeyList("User", &keys).message(), "Bucket not found");
  EXPECT_TRUE(log3.Contains("ОШИБКА!!! БД \"db/User.db\"; Коллекция \"BucketDefault\". Коллекция не найдена! \n"));
}

TEST_F(BDRecordTest, RecordStoreLoaderForApp) {
  // Connects LoadRecordJson to the record store; the calls below go through that link and not to
  // the storage functions directly.
  InstallRecordStore();
  std::string json;
  EXPECT_FALSE(LoadRecordJson("User", "GUISettings", &json).ok());
  BDTestRecStruct r{"gui", 1, 0, {}, true};
  ASSERT_TRUE(DBSave("User", "GUISettings", r).ok());
  ASSERT_TRUE(LoadRecordJson("User", "GUISettings", &json).ok());
  std::string want;
  ASSERT_TRUE(EncodeJson(r, &want).ok());
  EXPECT_EQ(json, want);
  // Database names are checked on this path too, with the same code a direct DBLoad gives.
  EXPECT_EQ(LoadRecordJson("../etc", "x", &json).code(), Status::Code::kInvalidArgument);
  // The loader is set outside the fixture and would outlast this test, so it is cleared for those
  // that run after it.
  SetRecordLoader(nullptr);
}

}  // namespace

}  // namespace zentrova
