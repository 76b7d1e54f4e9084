// Server side of SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677) as
// MongoDB runs them through saslStart/saslContinue. For SCRAM-SHA-1 the
// secret is MongoDB's digest hex(md5(user ":mongo:" password)); for
// SCRAM-SHA-256 the password itself (SASLprep is the identity on ASCII).
#pragma once

#include <string>
#include <string_view>

#include "testbed/mongod/errors.h"

namespace testbed::mongod {

enum class ScramMechanism { kSha1, kSha256 };

// "SCRAM-SHA-1" / "SCRAM-SHA-256"; false for any other mechanism.
bool ParseScramMechanism(std::string_view name, ScramMechanism* out);

// The salted secrets of the one user, derived once at start-up.
class ScramUser {
 public:
  ScramUser(std::string user, const std::string& password);
  const std::string& user() const { return user_; }

  struct Secrets {
    std::string salt;
    int iterations = 0;
    std::string stored_key;
    std::string server_key;
  };
  const Secrets& secrets(ScramMechanism m) const { return m == ScramMechanism::kSha1 ? sha1_ : sha256_; }

 private:
  std::string user_;
  Secrets sha1_, sha256_;
};

// One authentication conversation of one connection.
class ScramConversation {
 public:
  ScramConversation(ScramMechanism mechanism, const ScramUser* user) : mechanism_(mechanism), user_(user) {}

  // client-first-message -> server-first-message.
  Status Start(std::string_view client_first, std::string* server_first);
  // client-final-message -> server-final-message; AuthenticationFailed when
  // the proof is wrong or the user unknown.
  Status Finish(std::string_view client_final, std::string* server_final);

  bool proven() const { return proven_; }
  const std::string& user() const { return client_user_; }

 private:
  ScramMechanism mechanism_;
  const ScramUser* user_;
  std::string client_user_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  bool started_ = false;
  bool proven_ = false;
};

}  // namespace testbed::mongod
