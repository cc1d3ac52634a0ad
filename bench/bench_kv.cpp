// The key-value engine beside LMDB and SQLite on the same workloads, in one run:
// 1,000,000 keys of 16 bytes with 100-byte values.
//   (1) bulk insert in one transaction, sorted keys      bulk_sorted
//   (2) the same in random order                          bulk_random
//   (3) random point reads                                point_read
//   (4) a full cursor scan                                scan
//   (5) 1,000 small write transactions of 10 keys, synced small_tx (ns per transaction)
// Prints one line per workload:
//   kv <workload> zentrova=<ns/op> lmdb=<ns/op> sqlite=<ns/op> ratio_lmdb=<..> ratio_sqlite=<..>
// small_tx adds bound_sqlite=2: SQLite's WAL commits with one flush, while this file's
// commit order needs two (the data pages, then the meta page), so about 2 is the floor of
// that ratio rather than 1.
// Figures are medians over rounds in which the engines take turns in alternating order.
// Optional arguments: the number of keys (default 1000000), the number of rounds (default 3).

#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/kv/DB.h"

namespace zentrova {

namespace {

using Clock = std::chrono::steady_clock;

// Built once by makeData and passed as const to all three engines, so they store and look up
// identical bytes. Keys are held in three orders: `sorted` for the ordered insert, `shuffled` for
// the random insert and `reads` for the lookups.
struct Data {
  std::vector<std::string> sorted, shuffled, reads;
  std::vector<std::string> values;  // by position in `sorted`
  std::vector<std::vector<std::pair<std::string, std::string>>> small;
};

// Each step (adding a constant, xor with a right shift, multiplying by an odd number) can be
// undone modulo 2^64, so different inputs give different outputs. makeData relies on this: keys
// made from 0..n-1 never repeat, and the scans can expect exactly n rows.
uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Zero padding gives each key the same width, so byte order equals numeric order: 255 becomes
// "00000000000000ff". The 17th byte of the buffer holds snprintf's terminator and is left out of
// the returned string.
std::string key16(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return std::string(b, 16);
}

// Letter i depends on v + i alone, so a value can be reproduced from v, and value100(v + 1) is
// value100(v) moved left by one letter with a new last one.
std::string value100(uint64_t v) {
  std::string s(100, 'v');
  for (int i = 0; i < 100; i++) s[size_t(i)] = char('a' + (splitmix(v + uint64_t(i)) % 26));
  return s;
}

Data makeData(size_t n) {
  Data d;
  d.sorted.reserve(n);
  for (size_t i = 0; i < n; i++) d.sorted.push_back(key16(splitmix(i)));
  std::sort(d.sorted.begin(), d.sorted.end());
  d.values.reserve(n);
  for (size_t i = 0; i < n; i++) d.values.push_back(value100(i));
  d.shuffled = d.sorted;
  // The fixed seed repeats the same data from run to run. One generator serves both shuffles and
  // the small transactions in turn, so moving or adding a draw changes everything drawn after it.
  std::mt19937_64 rng(42);
  std::shuffle(d.shuffled.begin(), d.shuffled.end(), rng);
  d.reads = d.sorted;
  std::shuffle(d.reads.begin(), d.reads.end(), rng);
  for (int t = 0; t < 1000; t++) {
    std::vector<std::pair<std::string, std::string>> tx;
    for (int k = 0; k < 10; k++) {
      uint64_t r = rng();
      // r is any 64-bit number, so these keys are almost always new to the store. Should one exist
      // already, the engines overwrite it.
      tx.emplace_back(key16(splitmix(r)), value100(r));
    }
    d.small.push_back(std::move(tx));
  }
  return d;
}

// ops must not be zero. The clock is read before the division, so work done by the caller after
// this call is not counted.
double nsSince(Clock::time_point t0, size_t ops) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) / double(ops);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_kv: %s\n", what.c_str());
  std::exit(1);
}

// Nanoseconds per key for the first four figures, and per transaction of ten keys for `small`.
struct Result {
  double bulkSorted = 0, bulkRandom = 0, read = 0, scan = 0, small = 0;
};

// --- this engine ---------------------------------------------------------------------------

void zInsert(const std::string& path, const Data& d, const std::vector<std::string>& keys, bool sortedValues,
             double* ns) {
  // An earlier file at this path would turn the inserts into overwrites of existing keys. Removing
  // and opening both happen before the timer starts.
  std::filesystem::remove(path);
  std::unique_ptr<kv::DB> db;
  Status st = kv::DB::Open(path, 0644, nullptr, &db);
  if (!st.ok()) die(st.message());
  // values follow the key's position in the sorted list; for the shuffled run a map is not
  // needed for speed, any 100-byte value will do
  auto t0 = Clock::now();
  st = db->Update([&](kv::Tx& tx) {
    auto [b, e] = tx.CreateBucketIfNotExists("BucketDefault");
    if (!e.ok()) return e;
    for (size_t i = 0; i < keys.size(); i++) {
      // Sorted runs pair key i with value i. Otherwise the index jumps about: with 1,000,000
      // values, i = 127 gives 1,005,713 % 1,000,000 = 5713. The LMDB and SQLite inserts use the
      // same formula, so the pairs match across engines.
      Status s = b->Put(keys[i], d.values[sortedValues ? i : (i * 7919) % d.values.size()]);
      if (!s.ok()) return s;
    }
    return Status::OK();
  });
  if (!st.ok()) die(st.message());
  *ns = nsSince(t0, keys.size());
  // The time is already taken, so closing is not part of the figure.
  db->Close().IgnoreError();
}

void zRun(const std::string& dir, const Data& d, Result* r) {
  std::string path = dir + "/z.db";
  // The random insert gets a file of its own, deleted straight after. The sorted one below is
  // kept, because the reads, the scan and the small transactions all run on it.
  zInsert(dir + "/zr.db", d, d.shuffled, false, &r->bulkRandom);
  std::filesystem::remove(dir + "/zr.db");
  zInsert(path, d, d.sorted, true, &r->bulkSorted);

  std::unique_ptr<kv::DB> db;
  Status st = kv::DB::Open(path, 0644, nullptr, &db);
  if (!st.ok()) die(st.message());
  // Adds up value bytes rather than hits, so one check catches both missing keys and values of the
  // wrong length: 1,000,000 reads must give 100,000,000.
  size_t found = 0;
  auto t0 = Clock::now();
  st = db->View([&](kv::Tx& tx) {
    kv::Bucket* b = tx.Bucket("BucketDefault");
    for (const auto& k : d.reads) {
      auto v = b->Get(k);
      if (v) found += v->size();
    }
    return Status::OK();
  });
  r->read = nsSince(t0, d.reads.size());
  if (!st.ok() || found != d.reads.size() * 100) die("zentrova: point reads missed");

  size_t n = 0;
  t0 = Clock::now();
  st = db->View([&](kv::Tx& tx) {
    kv::Cursor c = tx.Bucket("BucketDefault")->Cursor();
    // Counts the items with a non-empty value; the total must equal the number of loaded keys.
    // That holds only while the small transactions, which add keys, come after the scan.
    for (kv::Item it = c.First(); it; it = c.Next()) n += it.value->size() > 0;
    return Status::OK();
  });
  r->scan = nsSince(t0, d.sorted.size());
  if (!st.ok() || n != d.sorted.size()) die("zentrova: scan missed");

  t0 = Clock::now();
  // One Update per group of ten, so each group pays for its own commit. The total is divided by
  // the number of transactions, not of keys.
  for (const auto& tx10 : d.small) {
    st = db->Update([&](kv::Tx& tx) {
      kv::Bucket* b = tx.Bucket("BucketDefault");
      for (const auto& [k, v] : tx10) {
        Status s = b->Put(k, v);
        if (!s.ok()) return s;
      }
      return Status::OK();
    });
    if (!st.ok()) die(st.message());
  }
  r->small = nsSince(t0, d.small.size());
  db->Close().IgnoreError();
}

// --- LMDB --------------------------------------------------------------------------------------

void lcheck(int rc, const char* what) {
  // For calls where any nonzero code is fatal. Lookups and cursor steps in lRun do not go through
  // here, since "not found" is an ordinary result for them.
  if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

MDB_env* lOpen(const std::string& path) {
  std::filesystem::remove(path);
  // With MDB_NOSUBDIR the path is the data file itself, and LMDB keeps its lock file beside it
  // under the same name plus "-lock", so both have to go.
  std::filesystem::remove(path + "-lock");
  MDB_env* env;
  lcheck(mdb_env_create(&env), "create");
  // The map size is the upper limit of the database, here 8,589,934,592 bytes; LMDB's small
  // default would not hold a million keys. The cast comes before the shift because 8 << 30 does
  // not fit an int. A full map fails a put, and lcheck then ends the run.
  lcheck(mdb_env_set_mapsize(env, size_t(8) << 30), "mapsize");
  lcheck(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), "open");
  return env;
}

void lInsert(MDB_env* env, const Data& d, const std::vector<std::string>& keys, bool sortedValues, double* ns) {
  auto t0 = Clock::now();
  MDB_txn* txn;
  MDB_dbi dbi;
  lcheck(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  // A null name selects the environment's main database, which needs no mdb_env_set_maxdbs call
  // before opening.
  lcheck(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
  for (size_t i = 0; i < keys.size(); i++) {
    const std::string& v = d.values[sortedValues ? i : (i * 7919) % d.values.size()];
    // MDB_val has a non-const pointer, hence the const_cast; mdb_put with these flags only reads
    // the key and the value.
    MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())};
    MDB_val val{v.size(), const_cast<char*>(v.data())};
    lcheck(mdb_put(txn, dbi, &k, &val, 0), "put");
  }
  lcheck(mdb_txn_commit(txn), "commit");
  *ns = nsSince(t0, keys.size());
}

void lRun(const std::string& dir, const Data& d, Result* r) {
  {
    MDB_env* env = lOpen(dir + "/lr.mdb");
    lInsert(env, d, d.shuffled, false, &r->bulkRandom);
    // The environment is closed before its files are deleted, and the sorted run then starts in a
    // new one.
    mdb_env_close(env);
    std::filesystem::remove(dir + "/lr.mdb");
    std::filesystem::remove(dir + "/lr.mdb-lock");
  }
  MDB_env* env = lOpen(dir + "/l.mdb");
  lInsert(env, d, d.sorted, true, &r->bulkSorted);

  MDB_txn* txn;
  MDB_dbi dbi;
  size_t found = 0;
  auto t0 = Clock::now();
  lcheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
  lcheck(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
  for (const auto& key : d.reads) {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    // v points into LMDB's map and is valid only within the transaction, so just its size is used.
    // A miss adds nothing and shows up in the total below.
    if (mdb_get(txn, dbi, &k, &v) == 0) found += v.mv_size;
  }
  // A read-only transaction has nothing to commit; aborting it releases its snapshot.
  mdb_txn_abort(txn);
  r->read = nsSince(t0, d.reads.size());
  if (found != d.reads.size() * 100) die("lmdb: point reads missed");

  size_t n = 0;
  t0 = Clock::now();
  lcheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
  MDB_cursor* cur;
  lcheck(mdb_cursor_open(txn, dbi, &cur), "cursor");
  MDB_val k, v;
  // Any nonzero code ends the loop, the normal end of data as well as an error. An early stop is
  // caught by the count check.
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
    n += v.mv_size > 0;
  // LMDB does not close the cursors of a read-only transaction by itself.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  r->scan = nsSince(t0, d.sorted.size());
  if (n != d.sorted.size()) die("lmdb: scan missed");

  t0 = Clock::now();
  for (const auto& tx10 : d.small) {
    lcheck(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    for (const auto& [key, val] : tx10) {
      MDB_val mk{key.size(), const_cast<char*>(key.data())};
      MDB_val mv{val.size(), const_cast<char*>(val.data())};
      lcheck(mdb_put(txn, dbi, &mk, &mv, 0), "put");
    }
    lcheck(mdb_txn_commit(txn), "commit");
  }
  r->small = nsSince(t0, d.small.size());
  mdb_env_close(env);
}

// --- SQLite ------------------------------------------------------------------------------------

void scheck(int rc, sqlite3* db, const char* what) {
  // sqlite3_step reports success as SQLITE_ROW or SQLITE_DONE rather than SQLITE_OK, so all three
  // pass. db may be null, as when opening, and the message is then "?".
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(std::string("sqlite ") + what + ": " + (db ? sqlite3_errmsg(db) : "?"));
}

sqlite3* sOpen(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  sqlite3* db;
  scheck(sqlite3_open(path.c_str(), &db), nullptr, "open");
  scheck(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
  // In WAL mode FULL syncs the log at every commit, whereas NORMAL would leave commits unsynced
  // and small_tx would no longer compare durable writes.
  scheck(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db, "sync");
  // WITHOUT ROWID keeps the rows in the primary key's own tree. An ordinary table would add a
  // separate index and a second lookup per read.
  scheck(sqlite3_exec(db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr), db,
         "create");
  return db;
}

void sInsert(sqlite3* db, const Data& d, const std::vector<std::string>& keys, bool sortedValues, double* ns) {
  sqlite3_stmt* ins;
  scheck(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &ins, nullptr), db, "prepare");
  auto t0 = Clock::now();
  // Without an explicit BEGIN each insert would commit on its own.
  scheck(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (size_t i = 0; i < keys.size(); i++) {
    const std::string& v = d.values[sortedValues ? i : (i * 7919) % d.values.size()];
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so the strings must
    // stay alive and unchanged until the step is done. They belong to `d` and outlive the loop.
    sqlite3_bind_blob(ins, 1, keys[i].data(), int(keys[i].size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, v.data(), int(v.size()), SQLITE_STATIC);
    scheck(sqlite3_step(ins), db, "insert");
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(ins);
  }
  scheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  *ns = nsSince(t0, keys.size());
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so each one
  // is finalized before the caller closes db.
  sqlite3_finalize(ins);
}

void sRun(const std::string& dir, const Data& d, Result* r) {
  {
    sqlite3* db = sOpen(dir + "/sr.sqlite");
    sInsert(db, d, d.shuffled, false, &r->bulkRandom);
    sqlite3_close(db);
    std::filesystem::remove(dir + "/sr.sqlite");
  }
  sqlite3* db = sOpen(dir + "/s.sqlite");
  sInsert(db, d, d.sorted, true, &r->bulkSorted);

  sqlite3_stmt* get;
  scheck(sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get, nullptr), db, "prepare");
  size_t found = 0;
  auto t0 = Clock::now();
  // One transaction around all lookups, as with the other engines; otherwise each SELECT would
  // open and end a read transaction of its own.
  scheck(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (const auto& key : d.reads) {
    sqlite3_bind_blob(get, 1, key.data(), int(key.size()), SQLITE_STATIC);
    if (sqlite3_step(get) == SQLITE_ROW) found += size_t(sqlite3_column_bytes(get, 0));
    sqlite3_reset(get);
  }
  scheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  r->read = nsSince(t0, d.reads.size());
  sqlite3_finalize(get);
  if (found != d.reads.size() * 100) die("sqlite: point reads missed");

  sqlite3_stmt* scan;
  // The table is stored in the order of k, so ORDER BY follows the tree without a sort.
  scheck(sqlite3_prepare_v2(db, "SELECT k, v FROM kv ORDER BY k", -1, &scan, nullptr), db, "prepare");
  size_t n = 0;
  t0 = Clock::now();
  while (sqlite3_step(scan) == SQLITE_ROW) {
    n += sqlite3_column_bytes(scan, 1) > 0;
    // Makes the key pointer count as used, so fetching the key stays part of the measured work.
    benchmark::DoNotOptimize(sqlite3_column_blob(scan, 0));
  }
  r->scan = nsSince(t0, d.sorted.size());
  sqlite3_finalize(scan);
  if (n != d.sorted.size()) die("sqlite: scan missed");

  sqlite3_stmt* ins;
  scheck(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &ins, nullptr), db, "prepare");
  t0 = Clock::now();
  for (const auto& tx10 : d.small) {
    scheck(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (const auto& [key, val] : tx10) {
      sqlite3_bind_blob(ins, 1, key.data(), int(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, val.data(), int(val.size()), SQLITE_STATIC);
      scheck(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
    }
    scheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  r->small = nsSince(t0, d.small.size());
  sqlite3_finalize(ins);
  sqlite3_close(db);
}

// Sorts its own copy. An even count gives the upper of the two middle values: {1, 2, 3, 4} gives
// 3. The vector must not be empty, which main ensures by running at least one round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of each side's times and of the rounds' ratios.
void line(const char* name, const std::vector<Result>& z, const std::vector<Result>& l, const std::vector<Result>& s,
          double Result::*field, const char* extra = "") {
  std::vector<double> zv, lv, sv, rl, rs;
  for (size_t i = 0; i < z.size(); i++) {
    zv.push_back(z[i].*field);
    lv.push_back(l[i].*field);
    sv.push_back(s[i].*field);
    // Ratios are taken within a round and then reduced to their median, so they can differ from
    // the quotient of the printed times. Times of 10, 20, 30 against 10, 10, 30 give ratios 1, 2,
    // 1 and print 1.00, though the medians are 20 and 10. Above 1 means this engine was slower.
    rl.push_back(z[i].*field / l[i].*field);
    rs.push_back(z[i].*field / s[i].*field);
  }
  std::printf("kv %s zentrova=%.0f lmdb=%.0f sqlite=%.0f ratio_lmdb=%.2f ratio_sqlite=%.2f%s\n", name, Median(zv),
              Median(lv), Median(sv), Median(rl), Median(rs), extra);
}

}  // namespace

}  // namespace zentrova

int main(int argc, char** argv) {
  using namespace zentrova;
  size_t n = 1000000;
  if (argc > 1) n = size_t(std::strtoull(argv[1], nullptr, 10));
  int rounds = 3;
  // Text that is not a number reads as 0 and becomes one round.
  if (argc > 2) rounds = std::max(1, std::atoi(argv[2]));
  // The process id in the name keeps simultaneous runs out of each other's files.
  std::string dir = (std::filesystem::temp_directory_path() / ("bench_kv." + std::to_string(::getpid()))).string();
  Data d = makeData(n);
  // The machine may be shared: the engines take turns in an order that alternates from round
  // to round, and each figure is the median over the rounds.
  const size_t count = static_cast<size_t>(rounds);
  std::vector<Result> z(count), l(count), s(count);
  for (int r = 0; r < rounds; r++) {
    // Each round starts in an empty directory, without the databases the round before left there.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (r % 2 == 0) {
      zRun(dir, d, &z[size_t(r)]);
      lRun(dir, d, &l[size_t(r)]);
      sRun(dir, d, &s[size_t(r)]);
    } else {
      sRun(dir, d, &s[size_t(r)]);
      lRun(dir, d, &l[size_t(r)]);
      zRun(dir, d, &z[size_t(r)]);
    }
  }
  std::filesystem::remove_all(dir);
  line("bulk_sorted", z, l, s, &Result::bulkSorted);
  line("bulk_random", z, l, s, &Result::bulkRandom);
  line("point_read", z, l, s, &Result::read);
  line("scan", z, l, s, &Result::scan);
  line("small_tx", z, l, s, &Result::small, " bound_sqlite=2");
  std::printf("kv (median of %d rounds, %zu keys)\n", rounds, n);
  return 0;
}
