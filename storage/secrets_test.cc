// Names as messages show them: never a password, whatever the shape of the name.
#include "storage/storage.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/open.h"

namespace {

TEST(ShownName, NoPasswordInAnyShapeOfName) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"articles", "articles"},
      {"/srv/mail@home/articles", "/srv/mail@home/articles"},
      {"postgresql://", "postgresql://"},
      {"postgresql://fleet@db.example/fleet?options=-csearch_path%3Dnorth",
       "postgresql://fleet@db.example/fleet?options=-csearch_path%3Dnorth"},
      {"postgresql://h/d?x=a@b:c", "postgresql://h/d?x=a@b:c"},
      {"postgres://fleet:s3cret@db.example:5433/fleet", "postgres://fleet:***@db.example:5433/fleet"},
      {"postgresql://fleet:s3cret@[::1]:5433,db2:5432/fleet", "postgresql://fleet:***@[::1]:5433,db2:5432/fleet"},
      {"postgresql://fleet:pw@h/d?application_name=a@b", "postgresql://fleet:***@h/d?application_name=a@b"},
      // Unencoded / ? @ # and a bad escape in the password.
      {"postgresql://fleet:se/cret@/postgres?host=/tmp/s", "postgresql://fleet:***@/postgres?host=/tmp/s"},
      {"postgresql://fleet:se?cret@h/d", "postgresql://fleet:***@h/d"},
      {"postgresql://fleet:p@ss@h/d", "postgresql://fleet:***@h/d"},
      {"postgresql://fleet:a#b@h/d", "postgresql://fleet:***@h/d"},
      {"postgresql://fleet:%zz@h/d", "postgresql://fleet:***@h/d"},
      // Mangled schemes, and other schemes.
      {"POSTGRESQL://fleet:pw@h/d", "POSTGRESQL://fleet:***@h/d"},
      {" postgresql://fleet:pw@h/d", " postgresql://fleet:***@h/d"},
      {"postgresql:/fleet:pw@h/d", "postgresql:/fleet:***@h/d"},
      {"postgresql//fleet:pw@h/d", "postgresql//fleet:***@h/d"},
      {"postgresq://fleet:pw@h/d", "postgresq://fleet:***@h/d"},
      {"postgresql:fleet:pw@h", "postgresql:***@h"},
      {"/srv/fleet/postgresql://x:y@z", "/srv/fleet/postgresql://x:***@z"},
      // Passwords as parameters and in keyword lists.
      {"postgresql://db.example/fleet?user=fleet&password=s3cret&sslmode=require",
       "postgresql://db.example/fleet?user=fleet&password=***&sslmode=require"},
      {"postgresql://a:b@h/d?password=c", "postgresql://a:***@h/d?password=***"},
      {"host=/tmp user=fleet password=se cret dbname=fleet", "host=/tmp user=fleet password=*** dbname=fleet"},
      {"host=h PASSWORD = 'a b\\'c' dbname=x", "host=h PASSWORD = *** dbname=x"},
      {"host=h sslpassword=k", "host=h sslpassword=***"},
      {"/srv/my_password=x", "/srv/my_password=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(storage::shown_name(c.name), c.shown) << c.name;
}

TEST(ShownName, MessagesLoseWhatTheyQuoteOfAPassword) {
  struct Case {
    const char* name;
    const char* message;
    const char* shown;
  } cases[] = {
      {"postgresql://fleet:%zz@h/d", "invalid percent-encoded token: \"%zz\"",
       "invalid percent-encoded token: \"***\""},
      {"postgresql://fleet:p@ss@h/d", "could not translate host name \"ss@h\" to address",
       "could not translate host name \"***@h\" to address"},
      {"postgresql://fleet:se/cret@/d?host=/tmp", "invalid port number: \"se\"", "invalid port number: \"***\""},
      {"postgresql://fleet:s%2Fx@[::1", "missing \"]\" in URI: \"postgresql://fleet:s%2Fx@[::1\", s/x",
       "missing \"]\" in URI: \"postgresql://fleet:***@[::1\", ***"},
      {"postgresql://fleet:pw@h/d", "password authentication failed for user \"fleet\"",
       "password authentication failed for user \"fleet\""},
  };
  for (const Case& c : cases) EXPECT_EQ(storage::hide_secrets(c.message, c.name), c.shown) << c.name;
}

// The names of an operator's typing errors, opened for real: whatever the library
// that gets the name says, no piece of the password comes back.
TEST(ShownName, NoPieceOfAPasswordInTheReasonOfAFailedOpen) {
  const char* names[] = {
      "postgresql://fleet:qx7/zk9w@/postgres?host=/nonexistent",
      "postgresql://fleet:qx7?zk9w@/postgres?host=/nonexistent",
      "postgresql://fleet:qx7@zk9w@/postgres?host=/nonexistent",
      "postgresql://fleet:qx7#zk9w@/postgres?host=/nonexistent",
      "postgresql://fleet:%zzqx7zk9w@/postgres?host=/nonexistent",
      "postgresql://fleet:qx7zk9w@[::1",
      "postgresql:///postgres?host=/nonexistent&password=qx7zk9w&port=x",
      "POSTGRESQL://fleet:qx7zk9w@/postgres?host=/nonexistent",
      " postgresql://fleet:qx7zk9w@/postgres?host=/nonexistent",
      "postgresql:/fleet:qx7zk9w@/nonexistent/postgres",
      "host=/nonexistent user=fleet password=qx7zk9w",
  };
  constexpr storage::KeyShape kKeys[] = {{0, 8, false}};
  for (const char* name : names) {
    for (const storage::StorageMode mode : {storage::StorageMode::kInput, storage::StorageMode::kInputOutput}) {
      const storage::Opened opened = storage::open_storage({name, "ARTICLES", {88, kKeys}, mode, "storage_test"});
      EXPECT_FALSE(opened.result.ok()) << name;
      EXPECT_EQ(opened.result.reason.find("qx7"), std::string::npos) << name << ": " << opened.result.reason;
      EXPECT_EQ(opened.result.reason.find("zk9w"), std::string::npos) << name << ": " << opened.result.reason;
    }
  }
}

}  // namespace
