#include "storage/postgres/postgres_storage.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/test_postgres.h"

namespace {

using storage::FileStatus;
using storage::StorageMode;
using testkit::fork_child;
using testkit::Rows;
using testkit::status_of;
using testkit::TestSchema;
using testkit::with_parameter;

constexpr storage::KeyShape kArticleKeys[] = {{0, 8, false}, {8, 2, true}, {18, 10, true}};
constexpr storage::FileShape kArticleShape{88, kArticleKeys};

// A record whose alternate keys are made from its key, so that distinct keys give
// distinct alternate keys; week, when given, sets the first alternate key.
std::string record_of(std::string key, std::string week = "") {
  key.resize(8, ' ');
  std::string record = key + (week.empty() ? key.substr(0, 2) : week) + std::string(8, '\0') + key + "00";
  record.resize(88, '5');
  return record;
}

storage::Opened open(const std::string& uri, StorageMode mode, const storage::FileShape& shape = kArticleShape,
                     const char* declared_name = "ARTICLES") {
  return storage::open_postgres({uri, declared_name, shape, mode});
}

// A storage to write, within window_ms, whose server process goes by name in
// pg_stat_activity.
storage::Opened open_named(const TestSchema& schema, const std::string& name, int window_ms,
                           const storage::FileShape& shape = kArticleShape) {
  return storage::open_postgres(
      {with_parameter(schema.uri(), "application_name=" + name), "ARTICLES", shape, StorageMode::kInputOutput},
      storage::kLibpqName, window_ms);
}

TEST(PostgresStorage, TheTableIsNamedInLowerCaseAndKeepsRecordsWholeWithTheirShape) {
  TestSchema schema;
  {
    storage::Opened opened = open(schema.uri(), StorageMode::kInputOutput);
    ASSERT_EQ(opened.result.status, FileStatus::kOk) << opened.result.reason;
    std::string record = record_of("AB123CD");
    record[87] = '\0';
    EXPECT_EQ(opened.storage->insert(record.data()).status, FileStatus::kOk);
    EXPECT_EQ(opened.storage->close().status, FileStatus::kOk);
  }
  EXPECT_EQ(schema.tables(), std::vector<std::string>{"articles"});
  std::string expected = record_of("AB123CD");
  expected[87] = '\0';
  EXPECT_EQ(schema.records(), std::vector<std::string>{expected});
  const Rows shape = schema.sql(
      "SELECT obj_description('articles'::regclass, 'pg_class'),"
      " (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)"
      "  FROM pg_attribute WHERE attrelid = 'articles'::regclass AND attnum > 0),"
      " (SELECT string_agg(indexdef, '; ' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'articles')");
  ASSERT_EQ(shape.size(), 1u);
  EXPECT_EQ(shape[0][0], "indexed file 88 0+8 8+2d 18+10d");
  EXPECT_EQ(shape[0][1], "key0 bytea, key1 bytea, key2 bytea, record bytea");
  const std::string indexes = shape[0][2];
  EXPECT_NE(indexes.find("UNIQUE INDEX articles_pkey ON " + schema.name() + ".articles USING btree (key0)"),
            std::string::npos)
      << indexes;
  EXPECT_NE(indexes.find("INDEX articles_key1_idx ON " + schema.name() + ".articles USING btree (key1)"),
            std::string::npos)
      << indexes;
  EXPECT_NE(indexes.find("INDEX articles_key2_idx ON " + schema.name() + ".articles USING btree (key2)"),
            std::string::npos)
      << indexes;

  // The other program's declared name meets the same table.
  storage::Opened again = open(schema.uri(), StorageMode::kInput, kArticleShape, "articles");
  ASSERT_EQ(again.result.status, FileStatus::kOk) << again.result.reason;
  char read[88];
  EXPECT_EQ(again.storage->read_next(read).status, FileStatus::kOk);
  EXPECT_EQ(std::string(read, 88), expected);
}

TEST(PostgresStorage, AnInputOpenOfAMissingTableIs35AndCreatesNothing) {
  TestSchema schema;
  const storage::Opened opened = open(schema.uri(), StorageMode::kInput);
  EXPECT_EQ(opened.result.status, FileStatus::kNotFound);
  EXPECT_EQ(opened.result.reason, "aucune table \"articles\" dans les schémas du search_path");
  EXPECT_EQ(schema.tables(), std::vector<std::string>{});
}

TEST(PostgresStorage, TablesOfAnotherShapeAreLeftUntouched) {
  TestSchema schema;
  constexpr storage::KeyShape kUniqueWeek[] = {{0, 8, false}, {8, 2, false}, {18, 10, true}};
  constexpr storage::KeyShape kTwoKeys[] = {{0, 8, false}, {8, 2, true}};
  const storage::FileShape other_shapes[] = {{80, kArticleKeys}, {88, kUniqueWeek}, {88, kTwoKeys}};
  const char* shape_names[] = {"shape0", "shape1", "shape2"};
  for (size_t i = 0; i < std::size(other_shapes); ++i) {
    storage::Opened opened = open(schema.uri(), StorageMode::kInputOutput, other_shapes[i], shape_names[i]);
    ASSERT_EQ(opened.result.status, FileStatus::kOk) << opened.result.reason;
    opened.storage->insert(std::string(other_shapes[i].record_length, 'k').data());
  }
  for (const char* name : {"altered", "nullable_record", "no_week_index", "unique_week"}) {
    ASSERT_EQ(open(schema.uri(), StorageMode::kInputOutput, kArticleShape, name).result.status, FileStatus::kOk);
  }
  // What a restore that skipped the constraints, or an administrator, leaves.
  schema.sql(
      "CREATE TABLE no_primary_key (LIKE altered);"
      "COMMENT ON TABLE no_primary_key IS 'indexed file 88 0+8 8+2d 18+10d';"
      "CREATE INDEX ON no_primary_key (key1); CREATE INDEX ON no_primary_key (key2);"
      "INSERT INTO no_primary_key VALUES ('k', 'k', 'k', 'k');"
      "ALTER TABLE nullable_record ALTER COLUMN record DROP NOT NULL;"
      "DROP INDEX no_week_index_key1_idx;"
      "CREATE UNIQUE INDEX ON unique_week (key1);");
  schema.sql(
      "COMMENT ON TABLE altered IS 'indexed file 88 0+8 8+2 18+10d';"
      "CREATE TABLE added (LIKE altered INCLUDING ALL, note text);"
      "COMMENT ON TABLE added IS 'indexed file 88 0+8 8+2d 18+10d';"
      "CREATE TABLE foreign_table (plate text PRIMARY KEY, week int);"
      "INSERT INTO foreign_table VALUES ('AB123CD', 7);"
      "CREATE VIEW a_view AS SELECT * FROM foreign_table;"
      "CREATE TABLE no_comment (key0 bytea PRIMARY KEY, key1 bytea, key2 bytea, record bytea)");

  struct Case {
    const char* table;
    const char* reason_part;
  } cases[] = {
      {"shape0", "a la longueur d'enregistrement et les clés 80 0+8 8+2d 18+10d, et non 88 0+8 8+2d 18+10d"},
      {"shape1", "clés 88 0+8 8+2 18+10d"},
      {"shape2", "clés 88 0+8 8+2d,"},
      {"altered", "clés 88 0+8 8+2 18+10d"},
      {"added",
       "a les colonnes (key0 bytea NOT NULL, key1 bytea NOT NULL, key2 bytea NOT NULL, "
       "record bytea NOT NULL, note text)"},
      {"no_primary_key",
       "a les clés (INDEX (key1), INDEX (key2)), et non (PRIMARY KEY (key0), INDEX (key1), "
       "INDEX (key2))"},
      {"nullable_record", "record bytea), et non ("},
      {"no_week_index", "a les clés (INDEX (key2), PRIMARY KEY (key0)), et non"},
      {"unique_week", "a les clés (INDEX (key1), INDEX (key2), PRIMARY KEY (key0), UNIQUE (key1)), et non"},
      {"foreign_table", "n'est pas un fichier indexé de ces programmes"},
      {"no_comment", "n'est pas un fichier indexé de ces programmes"},
      {"a_view", "n'est pas une table"},
  };
  // Everything a change could touch: the catalog's description of the schema's
  // relations and the rows of the tables.
  const std::string kState =
      "SELECT c.relname, c.relkind, obj_description(c.oid, 'pg_class'), c.relfilenode, c.reltuples,"
      " (SELECT string_agg(attname || format_type(atttypid, atttypmod), ',' ORDER BY attnum) FROM pg_attribute"
      "  WHERE attrelid = c.oid AND attnum > 0)"
      " FROM pg_class c WHERE c.relnamespace = '" +
      schema.name() + "'::regnamespace ORDER BY c.relname";
  const std::string kRows =
      "SELECT 'shape0', count(*) FROM shape0 UNION ALL SELECT 'foreign_table', count(*) FROM foreign_table"
      " UNION ALL SELECT 'no_primary_key', count(*) FROM no_primary_key";
  const Rows state_before = schema.sql(kState);
  const Rows rows_before = schema.sql(kRows);
  for (const Case& c : cases) {
    for (StorageMode mode : {StorageMode::kInputOutput, StorageMode::kInput}) {
      const storage::Opened opened = open(schema.uri(), mode, kArticleShape, c.table);
      EXPECT_EQ(opened.result.status, FileStatus::kWrongShape) << c.table;
      EXPECT_NE(opened.result.reason.find(c.reason_part), std::string::npos) << c.table << ": " << opened.result.reason;
      EXPECT_EQ(opened.storage, nullptr);
    }
  }
  EXPECT_EQ(schema.sql(kState), state_before);
  EXPECT_EQ(schema.sql(kRows), rows_before);
}

// Runs body(i, go) in count processes; go() returns in all of them at the same moment,
// once every one has called it (or after a second), so that what follows runs at once.
template <class Body>
std::vector<int> all_at_once(int count, Body body) {
  int ready[2], gate[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    children.push_back(fork_child([&] {
      close(ready[0]);
      close(gate[1]);
      return body(i, [&] {
        (void)!write(ready[1], "r", 1);
        char byte;
        (void)!read(gate[0], &byte, 1);  // returns when the parent closes its end
      });
    }));
  }
  close(ready[1]);
  close(gate[0]);
  char byte;
  for (int i = 0; i < count; ++i) {
    pollfd fd{ready[0], POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0 || read(ready[0], &byte, 1) != 1) break;
  }
  close(ready[0]);
  close(gate[1]);
  std::vector<int> statuses;
  for (pid_t child : children) statuses.push_back(status_of(child));
  return statuses;
}

TEST(PostgresStorage, InsertsAtOnceWithOneAlternateKeyStoreAllAndOnlyTheFirstIs00) {
  constexpr int kProcesses = 6;
  TestSchema schema;
  ASSERT_EQ(open(schema.uri(), StorageMode::kInputOutput).result.status, FileStatus::kOk);
  for (int round = 0; round < 3; ++round) {
    const std::string week = std::to_string(10 + round);
    std::vector<int> statuses = all_at_once(kProcesses, [&](int i, auto go) {
      storage::Opened opened = open(schema.uri(), StorageMode::kInputOutput);
      if (opened.result.status != FileStatus::kOk) return 99;
      go();
      return static_cast<int>(
          opened.storage->insert(record_of("R" + week + "-" + std::to_string(i), week).data()).status);
    });
    std::sort(statuses.begin(), statuses.end());
    std::vector<int> expected(kProcesses, static_cast<int>(FileStatus::kDuplicateAlternateKey));
    expected[0] = 0;
    EXPECT_EQ(statuses, expected) << "round " << round;
  }
  EXPECT_EQ(schema.records().size(), 3u * kProcesses);
}

TEST(PostgresStorage, ACopyOfAPlateAddedAtOnceIsStoredOnce) {
  constexpr int kProcesses = 6;
  TestSchema schema;
  ASSERT_EQ(open(schema.uri(), StorageMode::kInputOutput).result.status, FileStatus::kOk);
  std::vector<int> statuses = all_at_once(kProcesses, [&](int i, auto go) {
    storage::Opened opened = open(schema.uri(), StorageMode::kInputOutput);
    if (opened.result.status != FileStatus::kOk) return 99;
    go();
    std::string record = record_of("SAME");
    record[87] = static_cast<char>('0' + i);
    return static_cast<int>(opened.storage->insert(record.data()).status);
  });
  std::sort(statuses.begin(), statuses.end());
  std::vector<int> expected(kProcesses, static_cast<int>(FileStatus::kDuplicateKey));
  expected[0] = 0;
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(schema.records().size(), 1u);
}

TEST(PostgresStorage, OpenFailuresSayWhyWithoutThePassword) {
  TestSchema schema;
  const std::string role = "r" + schema.name();
  // A role that may use the schema but has no rights on its tables, nor to create one.
  schema.sql("CREATE ROLE " + role +
             " LOGIN PASSWORD 'right-one';"
             "GRANT USAGE ON SCHEMA " +
             schema.name() + " TO " + role);
  ASSERT_EQ(open(schema.uri(), StorageMode::kInputOutput, kArticleShape, "locked").result.status, FileStatus::kOk);
  // The server's URI as that role: its host parameter is kept, the user changed.
  const std::string server = schema.uri();
  const std::string after_user = server.substr(server.find('@'));
  const auto as = [&](const std::string& user) { return "postgresql://" + user + after_user; };
  struct Case {
    const char* name;
    std::string uri;
    StorageMode mode;
    const char* declared_name;
    FileStatus status;
    std::string reason_part;
  } cases[] = {
      {"no server there", "postgresql://postgres@/postgres?host=/nonexistent-folder", StorageMode::kInputOutput,
       "ARTICLES", FileStatus::kFailed, "socket « /nonexistent-folder/.s.PGSQL.5432 » : aucun serveur n'écoute"},
      {"no such database", with_parameter(server, "dbname=no_such_database"), StorageMode::kInput, "ARTICLES",
       FileStatus::kFailed, "base de données « no_such_database » introuvable"},
      {"not a URI libpq reads", "postgresql://[::1", StorageMode::kInput, "ARTICLES", FileStatus::kFailed, "IPv6"},
      {"no password", as(role), StorageMode::kInput, "ARTICLES", FileStatus::kDenied,
       "le serveur demande un mot de passe"},
      {"wrong password", as(role + ":wrong-one"), StorageMode::kInput, "ARTICLES", FileStatus::kDenied,
       "authentification par mot de passe refusée pour l'utilisateur"},
      {"wrong password as a parameter", with_parameter(as(role), "password=wrong-one"), StorageMode::kInput, "ARTICLES",
       FileStatus::kDenied, "authentification par mot de passe refusée pour l'utilisateur"},
      {"no such role", as("nobody_here:x"), StorageMode::kInput, "ARTICLES", FileStatus::kDenied,
       "authentification par mot de passe refusée pour l'utilisateur « nobody_here »"},
      {"table not readable", as(role + ":right-one"), StorageMode::kInput, "locked", FileStatus::kDenied,
       "accès refusé à la table \"locked\""},
      {"no right to create", as(role + ":right-one"), StorageMode::kInputOutput, "ARTICLES", FileStatus::kDenied,
       "droits insuffisants sur le schéma " + schema.name()},
      {"no schema to create in", with_parameter(schema.server(), "options=-csearch_path%3Dno_such_schema"),
       StorageMode::kInputOutput, "ARTICLES", FileStatus::kFailed, "schéma introuvable"},
      {"no schema to read", with_parameter(schema.server(), "options=-csearch_path%3Dno_such_schema"),
       StorageMode::kInput, "ARTICLES", FileStatus::kNotFound, "aucune table \"articles\""},
  };
  for (const Case& c : cases) {
    const storage::Opened opened = open(c.uri, c.mode, kArticleShape, c.declared_name);
    EXPECT_EQ(opened.result.status, c.status) << c.name << ": " << opened.result.reason;
    EXPECT_NE(opened.result.reason.find(c.reason_part), std::string::npos) << c.name << ": " << opened.result.reason;
    EXPECT_EQ(opened.result.reason.find("wrong-one"), std::string::npos) << opened.result.reason;
    EXPECT_EQ(opened.result.reason.find('\n'), std::string::npos) << opened.result.reason;
    EXPECT_EQ(opened.result.reason.find("LOCATION"), std::string::npos) << opened.result.reason;
  }
  EXPECT_EQ(schema.tables(), std::vector<std::string>{"locked"});
  schema.sql("DROP TABLE locked; DROP OWNED BY " + role + "; DROP ROLE " + role);
}

TEST(PostgresStorage, WithoutItsClientLibraryTheOpenIs30) {
  const storage::Opened opened = storage::open_postgres(
      {"postgresql://postgres@/postgres?host=/nonexistent", "ARTICLES", kArticleShape, StorageMode::kInput},
      "libpq-not-installed.so.5");
  EXPECT_EQ(opened.result.status, FileStatus::kFailed);
  EXPECT_NE(opened.result.reason.find("impossible de charger la bibliothèque cliente de PostgreSQL (paquet Debian "
                                      "libpq5) : libpq-not-installed.so.5 introuvable"),
            std::string::npos)
      << opened.result.reason;
}

// The server's process that serves the connections of application name, as text.
std::string backend_of(testkit::Session& session, const std::string& name) {
  for (int look = 0; look < 100; ++look) {
    const Rows found = session.sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" + name + "'");
    if (found.size() == 1) return found[0][0];
    usleep(50000);
  }
  ADD_FAILURE() << "no single process for " << name;
  return "0";
}

TEST(PostgresStorage, AConnectionTheServerEndsIsMadeAgainAndTheInsertStored) {
  TestSchema schema;
  const std::string uri = with_parameter(schema.uri(), "application_name=" + schema.name());
  storage::Opened opened = open(uri, StorageMode::kInputOutput);
  ASSERT_EQ(opened.result.status, FileStatus::kOk) << opened.result.reason;
  // Ended without waiting: the insert that follows may find the connection still up.
  for (int i = 0; i < 10; ++i) {
    const Rows ended = schema.sql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
        " WHERE application_name = '" +
        schema.name() + "'");
    ASSERT_EQ(ended, (Rows{{"t"}}));
    const storage::Result stored = opened.storage->insert(record_of("P" + std::to_string(i)).data());
    EXPECT_EQ(stored.status, FileStatus::kOk) << i << ": " << stored.reason;
  }
  schema.sql("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE application_name = '" +
             schema.name() + "'");
  char record[88];
  EXPECT_EQ(opened.storage->read_next(record).status, FileStatus::kOk);
  EXPECT_EQ(std::string(record, 8), "P0      ");
  // Still serializable after the new connection: a duplicate alternate key is seen.
  EXPECT_EQ(opened.storage->insert(record_of("OTHER", "P1").data()).status, FileStatus::kDuplicateAlternateKey);
  EXPECT_EQ(schema.records().size(), 11u);
}

// Inserts whose connection is ended while they wait for a lock, and what another
// program committed meanwhile under the same plates: the retry looks before it
// inserts. The plate is not the record's first bytes, so the look must take it from
// where the shape puts it.
TEST(PostgresStorage, InsertsLostOnTheirWayAreDecidedByWhatTheTableHolds) {
  constexpr storage::KeyShape kKeys[] = {{2, 4, false}, {0, 2, true}};  // plate, week
  constexpr FileStatus k00 = FileStatus::kOk, k02 = FileStatus::kDuplicateAlternateKey, k22 = FileStatus::kDuplicateKey;
  struct Case {
    std::vector<std::string> records;    // one: an insert; more: a batch
    std::vector<std::string> meanwhile;  // committed while they waited
    std::vector<FileStatus> statuses;
    std::vector<std::string> stored;  // in plate order
  } cases[] = {
      {{"w1LOSTxx"}, {"w1LOSTxx"}, {k00}, {"w1LOSTxx"}},
      {{"w1LOSTxx"}, {"w2LOSTyy"}, {k22}, {"w2LOSTyy"}},
      {{"w1LOSTxx"}, {}, {k00}, {"w1LOSTxx"}},
      // Of two records with one plate, only the first can have been stored by the lost try.
      {{"a1AAAAxx", "b1BBBBxx", "c1CCCCxx", "c2CCCCxx", "c1CCCCxx"},
       {"a1AAAAxx", "z9BBBBzz"},
       {k00, k22, k00, k22, k22},
       {"a1AAAAxx", "z9BBBBzz", "c1CCCCxx"}},
      {{"a1AAAAxx", "a1DDDDxx"}, {}, {k00, k02}, {"a1AAAAxx", "a1DDDDxx"}},
  };
  for (const Case& c : cases) {
    TestSchema schema;
    testkit::Session watcher(schema.server());
    const storage::FileShape shape{8, kKeys};
    ASSERT_EQ(open(schema.uri(), StorageMode::kInputOutput, shape).result.status, FileStatus::kOk);
    storage::Opened mine = open_named(schema, schema.name(), 20000, shape);
    ASSERT_TRUE(mine.result.ok()) << mine.result.reason;
    schema.sql("BEGIN; LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
    for (const std::string& record : c.meanwhile) {
      std::string values = "'\\x";
      storage::append_hexadecimal(values, record.substr(2, 4));
      values += "', '\\x";
      storage::append_hexadecimal(values, record.substr(0, 2));
      values += "', '\\x";
      storage::append_hexadecimal(values, record);
      schema.sql("INSERT INTO articles VALUES (" + values + "')");
    }
    auto inserted = std::async(std::launch::async, [&] {
      std::vector<FileStatus> statuses;
      if (c.records.size() == 1) return std::vector<FileStatus>{mine.storage->insert(c.records[0].data()).status};
      std::vector<const char*> records;
      for (const std::string& record : c.records) records.push_back(record.data());
      const storage::Result result = mine.storage->insert_batch(records, &statuses);
      return result.ok() ? statuses : std::vector<FileStatus>{result.status};
    });
    const std::string pid = backend_of(watcher, schema.name());
    for (int look = 0; look < 100; ++look) {
      if (watcher.sql("SELECT wait_event_type FROM pg_stat_activity WHERE pid = " + pid) == Rows{{"Lock"}}) break;
      usleep(50000);
    }
    EXPECT_EQ(watcher.sql("SELECT pg_terminate_backend(" + pid + ", 10000)"), (Rows{{"t"}}));
    usleep(200000);
    schema.sql("COMMIT");
    EXPECT_EQ(inserted.get(), c.statuses) << c.records[0] << " and " << c.records.size() - 1 << " more";
    EXPECT_EQ(schema.records(), c.stored) << c.records[0] << " and " << c.records.size() - 1 << " more";
  }
}

// Changes whose connection is ended while their commit waits (a deferred trigger
// takes a lock that the test holds), and what another program committed meanwhile:
// the retry asks the table before it changes anything again.
TEST(PostgresStorage, ChangesLostAtTheirCommitAreDecidedByWhatTheTableHolds) {
  const std::string a = record_of("AA"), b = record_of("BB"), a77 = record_of("AA", "77"), a55 = record_of("AA", "55");
  auto set_a = [](const std::string& record) {
    std::string hexadecimal;
    storage::append_hexadecimal(hexadecimal, record);
    return "UPDATE articles SET record = '\\x" + hexadecimal + "', key1 = '\\x" + hexadecimal.substr(16, 4) +
           "' WHERE key0 = '\\x" + hexadecimal.substr(0, 16) + "'";
  };
  struct Case {
    bool erase;             // else the replace of AA by a77
    std::string meanwhile;  // committed while the change waits
    FileStatus status;
    std::vector<std::string> stored;
  } cases[] = {
      {true, "", FileStatus::kOk, {b}},
      {true, "DELETE FROM articles WHERE key0 = '\\x4141202020202020'", FileStatus::kOk, {b}},
      {true, set_a(a55), FileStatus::kFailed, {a55, b}},
      {false, "", FileStatus::kOk, {a77, b}},
      {false, set_a(a77), FileStatus::kOk, {a77, b}},
      {false, set_a(a55), FileStatus::kFailed, {a55, b}},
  };
  for (const Case& c : cases) {
    const std::string what = (c.erase ? "erase" : "replace") + std::string(" with ") + c.meanwhile;
    TestSchema schema;
    testkit::Session watcher(schema.server());
    const std::string lock = std::to_string(std::hash<std::string>()(schema.name()) % 1000000000);
    storage::Opened mine = open_named(schema, schema.name(), 20000);
    ASSERT_TRUE(mine.result.ok()) << mine.result.reason;
    ASSERT_TRUE(mine.storage->insert(a.data()).ok());
    ASSERT_TRUE(mine.storage->insert(b.data()).ok());
    schema.sql(
        "CREATE FUNCTION wait_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " PERFORM pg_advisory_xact_lock(" +
        lock +
        "); RETURN NULL; END $$;"
        "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT OR UPDATE OR DELETE ON articles"
        " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION wait_at_commit();"
        "SELECT pg_advisory_lock(" +
        lock + ")");
    auto changed = std::async(std::launch::async, [&] {
      return c.erase ? mine.storage->erase(a.data(), nullptr).status
                     : mine.storage->replace(a77.data(), nullptr).status;
    });
    const std::string pid = backend_of(watcher, schema.name());
    for (int look = 0; look < 100; ++look) {
      if (watcher.sql("SELECT wait_event FROM pg_stat_activity WHERE pid = " + pid) == Rows{{"advisory"}}) break;
      usleep(50000);
    }
    // The table is locked as soon as the process is gone, so that the look waits for
    // what is committed meanwhile.
    schema.sql("SELECT pg_terminate_backend(" + pid + ", 10000); BEGIN; LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
    if (!c.meanwhile.empty()) schema.sql(c.meanwhile);
    schema.sql("COMMIT; SELECT pg_advisory_unlock(" + lock + ")");
    EXPECT_EQ(changed.get(), c.status) << what;
    EXPECT_EQ(schema.records(), c.stored) << what;
  }
}

// Waits the server would make endless end within the window, with 30: a lock held
// by another program, and a server that stops answering (its process stopped).
TEST(PostgresStorage, NoWaitOutlastsTheWindow) {
  constexpr int kWindowMs = 3000;
  TestSchema schema;
  testkit::Session watcher(schema.server());
  const auto timed = [&](const char* what, auto operation) {
    const auto start = std::chrono::steady_clock::now();
    const storage::Result result = operation();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ms.count(), kWindowMs + 1000) << what << ": " << result.reason;
    return result;
  };

  // Each storage under a name of its own, so that its server process is found for sure.
  storage::Opened locked = open_named(schema, schema.name() + "_l", kWindowMs);
  ASSERT_EQ(locked.result.status, FileStatus::kOk) << locked.result.reason;
  char record[88];
  schema.sql("BEGIN; LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
  for (const storage::Result& result :
       {timed("insert", [&] { return locked.storage->insert(record_of("LOCKED").data()); }),
        timed("read", [&] { return locked.storage->read_next(record); })}) {
    EXPECT_EQ(result.status, FileStatus::kFailed) << result.reason;
    EXPECT_NE(result.reason.find("(lock_timeout)"), std::string::npos) << result.reason;
  }
  schema.sql("ROLLBACK");
  // Whatever path they took, the failures left the connection fit for the next one.
  EXPECT_EQ(locked.storage->insert(record_of("AFTER").data()).status, FileStatus::kOk);

  storage::Opened stalled = open_named(schema, schema.name() + "_s", kWindowMs);
  ASSERT_EQ(stalled.result.status, FileStatus::kOk) << stalled.result.reason;
  ASSERT_EQ(stalled.storage->insert(record_of("BEFORE").data()).status, FileStatus::kOk);
  const pid_t backend = std::stoi(backend_of(watcher, schema.name() + "_s"));
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  const storage::Result said =
      timed("stalled insert", [&] { return stalled.storage->insert(record_of("STALLED").data()); });
  kill(backend, SIGCONT);
  // Given up, it cannot say whether the stopped process stored it. Said stored, it is:
  // a look through a new connection found the stopped one's try ended and stored it.
  if (said.ok()) {
    EXPECT_EQ(watcher.sql("SELECT count(*) FROM " + schema.name() + ".articles WHERE key0 = 'STALLED '::bytea"),
              (Rows{{"1"}}));
  } else {
    EXPECT_EQ(said.status, FileStatus::kFailed);
    EXPECT_NE(said.reason.find("pas de réponse du serveur en 3 secondes"), std::string::npos) << said.reason;
  }
}

// An insert whose connection ends while it waits for a lock is looked for on a new
// connection; when that look cannot get the lock either, the insert is said unknown,
// and the look's transaction must not stay open: the next insert is stored.
TEST(PostgresStorage, AFailedLookLeavesTheConnectionFitForTheNext) {
  TestSchema schema;
  testkit::Session watcher(schema.server());
  storage::Opened mine = open_named(schema, schema.name(), 4000);
  ASSERT_TRUE(mine.result.ok()) << mine.result.reason;
  schema.sql("BEGIN; LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
  auto inserted = std::async(std::launch::async, [&] { return mine.storage->insert(record_of("LOST").data()); });
  const std::string pid = backend_of(watcher, schema.name());
  for (int look = 0; look < 100; ++look) {
    if (watcher.sql("SELECT wait_event_type FROM pg_stat_activity WHERE pid = " + pid) == Rows{{"Lock"}}) break;
    usleep(50000);
  }
  EXPECT_EQ(watcher.sql("SELECT pg_terminate_backend(" + pid + ", 10000)"), (Rows{{"t"}}));
  const storage::Result lost = inserted.get();  // the look waited for the lock past its lock_timeout
  schema.sql("ROLLBACK");
  EXPECT_EQ(lost.status, FileStatus::kFailed) << lost.reason;
  EXPECT_NE(lost.reason.find("on ne sait pas"), std::string::npos) << lost.reason;
  const storage::Result next = mine.storage->insert(record_of("NEXT").data());
  EXPECT_EQ(next.status, FileStatus::kOk) << next.reason;
}

TEST(PostgresStorage, OnlyPostgresqlUrisAreDatabases) {
  struct Case {
    const char* name;
    bool uri;
  } cases[] = {
      {"postgresql://fleet@db.example/fleet", true},
      {"postgres://fleet:s3cret@db.example:5433/fleet", true},
      {"postgresql://", true},
      {"/srv/fleet/postgresql://x:y@z", false},
      {"PostgreSQL://x", false},
      {"articles", false},
  };
  for (const Case& c : cases) EXPECT_EQ(storage::is_postgres_uri(c.name), c.uri) << c.name;
}

}  // namespace
