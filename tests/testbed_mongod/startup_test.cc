// Process life and the wire protocol: start-up line, discovery as a
// replica-set primary, signals, flags, and what malformed input does.
#include <cstring>

#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

using Startup = MongodTest;

// Checks start-up from both sides: the line printed to stdout must name the port in use, and a
// driver that looks for rs0 must accept the server as its primary.
TEST_F(Startup, PrintsListeningLineAndIsSelectedAsPrimary) {
  StartServer();
  EXPECT_NE(server_->process().Stdout().find("listening on 127.0.0.1:" + std::to_string(server_->port())),
            std::string::npos);
  // Selection gives up after one second, so this is also the "answers
  // within a second" check.
  mongoc_client_t* client = Client("replicaSet=rs0&serverSelectionTimeoutMS=1000");
  bson_error_t error;
  // The second argument asks for a server fit for writes, so only a primary will do. The result is
  // null when the time runs out, and otherwise the caller must destroy it.
  mongoc_server_description_t* sd = mongoc_client_select_server(client, true, nullptr, &error);
  ASSERT_NE(sd, nullptr) << error.message;
  EXPECT_STREQ(mongoc_server_description_type(sd), "RSPrimary");
  mongoc_server_description_destroy(sd);
}

TEST_F(Startup, HelloCarriesReplicaSetFieldsAndNoTopologyVersion) {
  StartServer({"--replset", "other"});
  Client("");  // a direct connection, which takes any set name
  bson_error_t error;
  common::BsonDoc hello = Command("admin", Json(R"({"hello": 1})"), &error);
  EXPECT_EQ(GetString(hello.get(), "setName"), "other");
  EXPECT_EQ(GetString(hello.get(), "me"), server_->HostPort());
  EXPECT_EQ(GetString(hello.get(), "primary"), server_->HostPort());
  EXPECT_EQ(GetString(hello.get(), "hosts.0"), server_->HostPort());
  EXPECT_EQ(GetInt(hello.get(), "maxWireVersion"), 17);
  EXPECT_EQ(GetInt(hello.get(), "logicalSessionTimeoutMinutes"), 30);
  EXPECT_TRUE(Has(hello.get(), "isWritablePrimary"));
  // A topologyVersion in hello tells drivers that the server supports the streaming form of hello,
  // and they would then monitor it that way.
  EXPECT_FALSE(Has(hello.get(), "topologyVersion"));
  EXPECT_FALSE(Has(hello.get(), "compression"));
  // A client that expects rs0 must not accept a member of "other".
  mongoc_client_t* client = Client("replicaSet=rs0&serverSelectionTimeoutMS=300");
  mongoc_server_description_t* sd = mongoc_client_select_server(client, true, nullptr, &error);
  EXPECT_EQ(sd, nullptr);
  if (sd) mongoc_server_description_destroy(sd);
}

TEST_F(Startup, SigtermExitsZero) {
  StartServer();
  // Shows that the server is up and answering before it is told to stop, so the zero comes from a
  // running server.
  Command("admin", Json(R"({"ping": 1})"));
  EXPECT_EQ(server_->Stop(), 0);
}

TEST(StartupFlags, BadFlagsExitWithStatusTwoAndSayWhy) {
  // Each case gives the flags to add and a piece of text that stderr must contain. An entry may be
  // a lone flag, such as --replset, which only lacks its value because it ends the command line.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", "abc"}, "bad value for --port"},
      {{"--port=abc"}, "bad value for --port: \"abc\""},
      {{"--replset"}, "flag --replset needs a value"},
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--auth", "nocolon"}, "USER:PASSWORD"},
      {{"--tls-cert", "/nonexistent"}, "go together"},
      {{"--oplog-size-mb", "-1"}, "bad value for --oplog-size-mb"},
      {{"--version", "5.0"}, "bad value for --version: \"5.0\" (known: 6.0, 7.0, 8.0)"},
      {{"--batched-deletes", "yes"}, "bad value for --batched-deletes"},
      {{"--transaction-entry-limit-bytes", "0"}, "bad value for --transaction-entry-limit-bytes"},
      {{"--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"}, "cannot load TLS certificate"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port, so no case can collide with a running server. The
    // case's flags come after it, so a second --port is still read and refused.
    std::vector<std::string> argv{testsupport::MongodBinary(), "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = testsupport::Process::Start(argv);
    ASSERT_NE(p, nullptr);
    // The wait is bounded so that a server which accepts the flags and keeps running can't hang
    // the test.
    EXPECT_EQ(p->Wait(std::chrono::seconds(10)), 2) << c.args[0];
    // The reader thread may still be draining the pipe after the exit.
    EXPECT_TRUE(p->WaitForStderr(c.message, std::chrono::seconds(5))) << p->Stderr();
  }
}

// The error must arrive twice over: as code and message in libmongoc's error and as codeName in
// the reply itself.
TEST_F(Startup, UnknownCommandIsCommandNotFound) {
  StartServer();
  bson_error_t error;
  common::BsonDoc reply = Command("admin", Json(R"({"noSuchThing": 1})"), &error);
  EXPECT_EQ(error.code, 59u);
  EXPECT_EQ(GetString(reply.get(), "codeName"), "CommandNotFound");
  EXPECT_NE(std::string(error.message).find("no such command: 'noSuchThing'"), std::string::npos);
}

TEST_F(Startup, MalformedMessagesCloseOnlyTheirConnection) {
  StartServer();
  std::string ping = Doc(R"({"ping": 1, "$db": "admin"})");
  // Only the end is cut off; the length at the front still claims the full size.
  std::string truncated_doc = ping.substr(0, ping.size() - 3);
  // {a: {a: {... 300 levels}}}, built inside out so every length is right.
  std::string nested;
  {
    // The smallest BSON document: four length bytes, which count themselves, and the closing zero.
    std::string inner = Int32(5) + std::string(1, '\0');
    for (int i = 0; i < 300; ++i) {
      std::string body = std::string("\x03a\0", 3) + inner + std::string(1, '\0');
      inner = Int32(static_cast<int32_t>(4 + body.size())) + body;
    }
    nested = inner;
  }
  std::string bad_inner = ping;
  // Bytes 0 to 3 hold the document's length, so index 4 is the type byte of its first element,
  // "ping".
  bad_inner[4] = 0x03;  // claims an embedded document where a number is
  // The bare Int32 values form a message header: length, request id, responseTo and opcode, where
  // 2013 is OP_MSG. OpMsg takes the flag bits and then the sections, each of which opens with a
  // kind byte: 0 for the body, 1 for a document sequence. Flag bits 0 to 15 are required ones, so
  // a receiver must refuse any it doesn't know, such as bit 5.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length below a header", Int32(8) + Int32(1) + Int32(0) + Int32(2013)},
      {"length beyond the limit", Int32(60000000) + Int32(1) + Int32(0) + Int32(2013)},
      {"unknown opcode", Int32(16) + Int32(1) + Int32(0) + Int32(4242)},
      {"unknown required flag", OpMsg(1u << 5, std::string(1, '\0') + ping)},
      {"no body section", OpMsg(0, "")},
      {"truncated document", OpMsg(0, std::string(1, '\0') + truncated_doc)},
      {"corrupt element", OpMsg(0, std::string(1, '\0') + bad_inner)},
      {"unknown section kind", OpMsg(0, std::string(1, '\x07') + ping)},
      {"nesting too deep", OpMsg(0, std::string(1, '\0') + nested)},
      {"sequence size too large", OpMsg(0, std::string(1, '\0') + ping + std::string(1, '\x01') + Int32(9999))},
  };
  for (const auto& c : cases) {
    // A new connection per case, since each one is expected to end closed.
    RawSocket raw(server_->port());
    ASSERT_TRUE(raw.connected());
    raw.Send(c.bytes);
    std::string answer = raw.ReadUntilQuiet(2000);
    EXPECT_TRUE(raw.closed()) << c.name;
    // The server must close without a word: an error reply would fail this check even if the
    // connection then closed.
    EXPECT_TRUE(answer.empty()) << c.name;
  }
  // The server is still there for everyone else.
  bson_error_t error;
  Command("admin", Json(R"({"ping": 1})"), &error);
  EXPECT_EQ(error.code, 0u) << error.message;
  EXPECT_TRUE(server_->process().Running());
}

TEST_F(Startup, ChecksumAndKindOneSequencesAreAccepted) {
  StartServer();
  std::string insert = Doc(R"({"insert": "c", "$db": "t"})");
  std::string docs = Doc(R"({"_id": 1})") + Doc(R"({"_id": 2})");
  // The size counts its own 4 bytes, the name "documents" with its zero (9 + 1 = 10) and the
  // documents, but not the kind byte in front.
  std::string sequence = std::string(1, '\x01') + Int32(static_cast<int32_t>(4 + 10 + docs.size())) + "documents" +
                         std::string(1, '\0') + docs;
  std::string msg = OpMsg(1u, std::string(1, '\0') + insert + sequence + Int32(0));  // checksum flag + crc
  // The checksum is part of the message length.
  RawSocket raw(server_->port());
  raw.Send(msg);
  std::string answer = raw.ReadMessage(5000);
  // The reply's body starts at byte 21: 16 of header, 4 of flags and 1 kind byte.
  ASSERT_GT(answer.size(), 21u);
  common::BsonDoc reply = OpMsgBody(answer);
  // The insert document has no "documents" field of its own, so a count of 2 shows that the
  // sequence was taken as that field.
  EXPECT_EQ(GetInt(reply.get(), "n"), 2) << reply.ToJson();
  EXPECT_EQ(GetInt(reply.get(), "ok"), 1);
}

TEST_F(Startup, MoreToComeGetsNoReplyButIsApplied) {
  StartServer();
  std::string insert = Doc(R"({"insert": "c", "documents": [{"_id": 1}], "writeConcern": {"w": 0}, "$db": "t"})");
  RawSocket raw(server_->port());
  // Flag value 2 is bit 1, moreToCome: the sender expects no reply. The write concern w 0 says the
  // same in the command itself.
  raw.Send(OpMsg(2u, std::string(1, '\0') + insert));
  // The next reply on the connection answers the count, not the insert.
  raw.Send(OpMsg(0, std::string(1, '\0') + Doc(R"({"count": "c", "$db": "t"})"), 8));
  std::string answer = raw.ReadMessage(5000);
  ASSERT_GT(answer.size(), 21u);
  int32_t response_to;
  // responseTo sits at byte 8 of the header. The count was sent with request id 8, so a reply to
  // the insert would show another number here. memcpy avoids reading an integer from an unaligned
  // address.
  memcpy(&response_to, answer.data() + 8, 4);
  EXPECT_EQ(response_to, 8);
  common::BsonDoc reply = OpMsgBody(answer);
  // The count is 1 only if the silent insert was applied before the next message on the same
  // connection was handled.
  EXPECT_EQ(GetInt(reply.get(), "n"), 1);
}

TEST_F(Startup, OpQueryServesOnlyTheHandshake) {
  StartServer();
  // Builds the old OP_QUERY: flags, namespace with its zero, number to skip, number to return and
  // the query, behind a 16-byte header with request id 9 and opcode 2004.
  auto op_query = [](const char* ns, const std::string& doc) {
    std::string body = Int32(0) + ns + std::string(1, '\0') + Int32(0) + Int32(-1) + doc;
    return Int32(static_cast<int32_t>(16 + body.size())) + Int32(9) + Int32(0) + Int32(2004) + body;
  };
  RawSocket raw(server_->port());
  raw.Send(op_query("admin.$cmd", Doc(R"({"isMaster": 1})")));
  std::string answer = raw.ReadMessage(5000);
  // An OP_REPLY has 20 bytes of fields after its 16-byte header (flags, cursor id, starting
  // position, document count), so its first document starts at byte 36.
  ASSERT_GT(answer.size(), 36u);
  int32_t response_to, op_code;
  memcpy(&response_to, answer.data() + 8, 4);
  memcpy(&op_code, answer.data() + 12, 4);
  EXPECT_EQ(response_to, 9);
  EXPECT_EQ(op_code, 1);
  common::BsonDoc hello =
      common::BsonDoc::FromData(reinterpret_cast<const uint8_t*>(answer.data()) + 36, answer.size() - 36);
  EXPECT_TRUE(Has(hello.get(), "ismaster")) << hello.ToJson();

  // Sent on the same socket: an ordinary command in this form is answered with an error document,
  // and the connection must stay open for that.
  raw.Send(op_query("t.$cmd", Doc(R"({"find": "c"})")));
  answer = raw.ReadMessage(5000);
  ASSERT_GT(answer.size(), 36u);
  common::BsonDoc refused =
      common::BsonDoc::FromData(reinterpret_cast<const uint8_t*>(answer.data()) + 36, answer.size() - 36);
  EXPECT_EQ(GetInt(refused.get(), "code"), 352);
}

}  // namespace
}  // namespace testbed_mongod_test
