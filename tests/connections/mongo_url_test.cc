/*
 * Pins down how connection URLs are read, mostly through tables of a URL and its expected result.
 * Accepted URLs are checked field by field, including the defaults filled in for parts left out,
 * and refused ones by their exact error text. For mongodb+srv URLs the tests also check which
 * values are final and which DNS may still change. The session tests at the end need no server:
 * one covers a pure decision on write acknowledgement, the other dials that fail before
 * connecting.
 */
#include "quorvelle/connections/mongo_url.h"

#include <gtest/gtest.h>

#include "quorvelle/connections/mongo_session.h"

namespace {

using quorvelle::MongoUrl;

TEST(MongoUrlTest, AcceptedForms) {
  struct Case {
    const char* url;
    std::string hosts;  // "host:port,..."
    std::string database;
    std::string auth_source;
  } cases[] = {
      {"", "127.0.0.1:27017", "test", "admin"},
      {"localhost", "localhost:27017", "test", "admin"},
      {"mongodb://db1:27018,db2/app", "db1:27018,db2:27017", "app", "app"},
      {"mongodb://u:p@db/app", "db:27017", "app", "app"},
      {"mongodb://u:p@db/app?authSource=other", "db:27017", "app", "other"},
      {"mongodb://u:p@db", "db:27017", "test", "admin"},
      {"mongodb://u@db/app?authMechanism=GSSAPI", "db:27017", "app", "$external"},
      {"mongodb://u:p@db/app?authMechanism=PLAIN", "db:27017", "app", "$external"},
      {"mongodb://u@db?authMechanism=MONGODB-X509", "db:27017", "test", "$external"},
      {"mongodb://u@db?authMechanism=MONGODB-X509&authSource=x", "db:27017", "test", "x"},
      {"mongodb://u:p@db/?authMechanism=SCRAM-SHA-256", "db:27017", "test", "admin"},
      {"mongodb://[::1]:27019/", "[::1]:27019", "test", "admin"},
      {"mongodb://h/?;replicaSet=rs0&&", "h:27017", "test", "admin"},
  };
  for (const auto& c : cases) {
    common::Result<MongoUrl> url = quorvelle::ParseMongoUrl(c.url);
    // Ends the test before a failed result is dereferenced.
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.status().message();
    std::string hosts;
    // Joins the hosts in URL order, so db1:27018,db2 becomes "db1:27018,db2:27017". An IPv6 host
    // keeps its brackets.
    for (const auto& h : url->hosts) hosts += (hosts.empty() ? "" : ",") + h.host + ":" + std::to_string(h.port);
    EXPECT_EQ(hosts, c.hosts) << c.url;
    EXPECT_EQ(url->database, c.database) << c.url;
    EXPECT_EQ(url->auth_source, c.auth_source) << c.url;
  }
}

TEST(MongoUrlTest, CredentialsAndOptionsAreDecoded) {
  // The last '@' ends the credentials and the first ':' splits them, both before escapes are
  // decoded. Thus us%40er gives "us@er", and p%3Ass@wo@rd gives "p:ss@wo@rd" with its bare '@'
  // signs kept.
  common::Result<MongoUrl> url = quorvelle::ParseMongoUrl(
      "mongodb://us%40er:p%3Ass@wo@rd@h1,h2:1234/db?replicaSet=rs0;connect=direct&maxPoolSize=7"
      "&gssapiServiceName=svc");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->user, "us@er");
  EXPECT_EQ(url->password, "p:ss@wo@rd");
  EXPECT_EQ(url->replica_set, "rs0");
  EXPECT_TRUE(url->direct);
  EXPECT_EQ(url->max_pool_size, 7);
  EXPECT_EQ(url->gssapi_service_name, "svc");

  // connect=replicaSet is valid and means not direct. With no credentials, user and password stay
  // unset, which differs from being empty.
  url = quorvelle::ParseMongoUrl("h?connect=replicaSet");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(url->direct);
  EXPECT_FALSE(url->user);
  EXPECT_FALSE(url->password);
}

// The DNS records name the servers, and their TXT record may name the
// authentication database and the replica set: neither is filled in here.
TEST(MongoUrlTest, SrvUrlsKeepTheirCredentialsAndLeaveTheRestToDns) {
  struct Case {
    const char* url;
    std::optional<std::string> user, password;
    std::string database;
    // True when authSource or the mechanism settles the source, false when auth_source is just a
    // default that a TXT record may replace. In the first row "app" comes from the database name,
    // so it is not fixed; in the second authSource=admin fixes it.
    bool auth_source_fixed;
    std::string auth_source;
  } cases[] = {
      {"mongodb+srv://us%40er:p%3Aw@rd@cluster0.example.net/app", "us@er", "p:w@rd", "app", false, "app"},
      {"mongodb+srv://u:pw@cluster0.example.net/app?authSource=admin", "u", "pw", "app", true, "admin"},
      {"mongodb+srv://u@cluster0.example.net?authMechanism=PLAIN", "u", std::nullopt, "test", true, "$external"},
      {"mongodb+srv://cluster0.example.net", std::nullopt, std::nullopt, "test", false, "admin"},
  };
  for (const auto& c : cases) {
    common::Result<MongoUrl> url = quorvelle::ParseMongoUrl(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.status().message();
    EXPECT_TRUE(url->srv) << c.url;
    // Must hold before hosts[0] is read below.
    ASSERT_EQ(url->hosts.size(), 1u) << c.url;
    EXPECT_EQ(url->hosts[0].host, "cluster0.example.net") << c.url;
    EXPECT_EQ(url->user, c.user) << c.url;
    EXPECT_EQ(url->password, c.password) << c.url;
    EXPECT_EQ(url->database, c.database) << c.url;
    EXPECT_EQ(url->auth_source_fixed, c.auth_source_fixed) << c.url;
    EXPECT_EQ(url->auth_source, c.auth_source) << c.url;
  }
  // Counterpart to the table: an ordinary URL must not be marked as srv.
  common::Result<MongoUrl> plain = quorvelle::ParseMongoUrl("mongodb://u:pw@h/app");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->srv);
}

// Option names are case-sensitive, so replicaset is refused although replicaSet is accepted.
// Numbers must be used up whole (5x fails) and stay in range: port 70000 is above 65535. A bad
// escape in the user name is quoted, but one in the password is not, which keeps the password out
// of the message. A URL with a scheme but no host fails, whereas the empty URL falls back to
// 127.0.0.1.
TEST(MongoUrlTest, RefusedWithTheirTexts) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"mongodb://h/?ssl=true", "unsupported connection URL option: ssl=true"},
      {"mongodb://h/?tls=true", "unsupported connection URL option: tls=true"},
      {"mongodb://h/?replicaset=rs0", "unsupported connection URL option: replicaset=rs0"},
      {"mongodb://h/?connect=sometimes", "unsupported connection URL option: connect=sometimes"},
      {"mongodb://h/?replicaSet", "connection option must be key=value: replicaSet"},
      {"mongodb://h/?replicaSet=", "connection option must be key=value: replicaSet="},
      {"mongodb://h/?=x", "connection option must be key=value: =x"},
      {"mongodb://h/?maxPoolSize=ten", "bad value for maxPoolSize: ten"},
      {"mongodb://h/?maxPoolSize=-1", "bad value for maxPoolSize: -1"},
      {"mongodb://h/?maxPoolSize=5x", "bad value for maxPoolSize: 5x"},
      {"mongodb://:secret@h/", "credentials must be provided as user:pass@host"},
      {"mongodb://@h/", "credentials must be provided as user:pass@host"},
      {"mongodb://u:pa%zzss@h/", "invalid URL escape in the password"},
      {"mongodb://u%4@h/", "invalid URL escape \"%4\""},
      {"mongodb:///db", "no host in connection URL"},
      {"mongodb://h:notaport/", "invalid port in connection URL: h:notaport"},
      {"mongodb://h:70000/", "invalid port in connection URL: h:70000"},
      {"mongodb://h1,,h2/", "invalid host in connection URL: "},
      {"mongodb://h one/", "invalid host in connection URL: h one"},
      {"mongodb+srv://c.example.net:27017/", "a mongodb+srv URL names one host without a port: c.example.net:27017"},
      {"mongodb+srv://a.example.net,b.example.net/",
       "a mongodb+srv URL names one host without a port: a.example.net,b.example.net"},
      {"mongodb+srv://c.example.net/?connect=direct", "connect=direct cannot be used with a mongodb+srv URL"},
      {"mongodb+srv://u:p@/db", "no host in connection URL"},
  };
  for (const auto& c : cases) {
    common::Result<MongoUrl> url = quorvelle::ParseMongoUrl(c.url);
    ASSERT_FALSE(url.ok()) << c.url;
    // Compares the whole text, so rewording a message in the parser means changing this table too.
    EXPECT_EQ(url.status().message(), c.error) << c.url;
  }
}

// Writes go unacknowledged only when resume and unsafe are both set and the cluster name is empty.
// The first row is that case; the second adds a cluster name and the next two clear one flag each,
// and any of these changes brings acknowledgement back.
TEST(MongoSessionTest, ResumeWritesGoUnacknowledgedOnlyOutsideACluster) {
  struct Case {
    bool resume, unsafe;
    const char* cluster;
    bool acknowledged;
  } cases[] = {
      {true, true, "", false}, {true, true, "c", true},  {true, false, "", true},
      {false, true, "", true}, {false, false, "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorvelle::ResumeWritesAcknowledged(c.resume, c.unsafe, c.cluster), c.acknowledged)
        << c.resume << c.unsafe << c.cluster;
}

TEST(MongoSessionTest, MissingPemFileFailsBeforeTheUrlIsRead) {
  quorvelle::MongoDialSettings settings;
  // Both settings are bad on purpose: the PEM error must be the one reported, which proves the
  // order of the checks.
  settings.url = "mongodb://h/?ssl=true";
  settings.pem_file = "/nonexistent/quorvelle-ca.pem";
  auto session = quorvelle::DialMongo(settings);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.status().message(), "open /nonexistent/quorvelle-ca.pem: No such file or directory");

  // With the PEM file out of the way, the same URL now gives its own error.
  settings.pem_file.clear();
  session = quorvelle::DialMongo(settings);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.status().message(), "unsupported connection URL option: ssl=true");
}

}  // namespace
