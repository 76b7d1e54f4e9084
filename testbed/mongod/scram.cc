/*
 * Derives salted credentials for one user and checks a client's proof against them in two steps.
 * ScramUser computes the keys for both mechanisms when constructed, and conversations afterwards
 * just read them. Start has to run first: it keeps the client's bare first message, the reply sent
 * and the combined nonce. Finish joins these with the client's final message to rebuild the text
 * both sides sign, and a matching proof sets proven_.
 */
#include "testbed/mongod/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/base64.h"

namespace testbed::mongod {

namespace {

const EVP_MD* Digest(ScramMechanism m) { return m == ScramMechanism::kSha1 ? EVP_sha1() : EVP_sha256(); }

std::string Hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// PBKDF2 stretches the secret to one digest length, 20 bytes for SHA-1 or 32 for SHA-256, and both
// keys come from that salted value. The salted value and the client key are not kept, just the
// client key's hash and the server key.
ScramUser::Secrets Derive(ScramMechanism m, const std::string& secret, int iterations) {
  ScramUser::Secrets s;
  s.salt = RandomBytes(m == ScramMechanism::kSha1 ? 16 : 28);
  s.iterations = iterations;
  const EVP_MD* md = Digest(m);
  std::string salted(static_cast<size_t>(EVP_MD_size(md)), '\0');
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(s.salt.data()), static_cast<int>(s.salt.size()), iterations,
                    md, static_cast<int>(salted.size()), reinterpret_cast<unsigned char*>(salted.data()));
  s.stored_key = Hash(md, Hmac(md, salted, "Client Key"));
  s.server_key = Hmac(md, salted, "Server Key");
  return s;
}

// The value of attribute `name` ("r" in "r=abc,s=...") of a SCRAM message.
bool Attribute(std::string_view message, char name, std::string_view* out) {
  size_t pos = 0;
  while (pos <= message.size()) {
    size_t comma = message.find(',', pos);
    std::string_view part = message.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Matching the first two characters alone lets the value contain "=" itself, as padded base64
    // does: "s=ab==" yields "ab==".
    if (part.size() >= 2 && part[0] == name && part[1] == '=') {
      *out = part.substr(2);
      return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// SCRAM escapes "," and "=" in names as "=2C" and "=3D".
bool Unescape(std::string_view name, std::string* out) {
  out->clear();
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '=') {
      out->push_back(name[i]);
      continue;
    }
    if (name.substr(i, 3) == "=2C") {
      out->push_back(',');
    } else if (name.substr(i, 3) == "=3D") {
      out->push_back('=');
    } else {
      // A bare "=" or a cut-off "=2" at the end lands here too, since substr then returns fewer
      // than three characters.
      return false;
    }
    // Together with the loop's own increment this passes the three escaped characters: "a=2Cb"
    // becomes "a,b".
    i += 2;
  }
  return true;
}

Status Failed() { return Status(kAuthenticationFailed, "Authentication failed."); }

}  // namespace

bool ParseScramMechanism(std::string_view name, ScramMechanism* out) {
  if (name == "SCRAM-SHA-1") {
    *out = ScramMechanism::kSha1;
    return true;
  }
  if (name == "SCRAM-SHA-256") {
    *out = ScramMechanism::kSha256;
    return true;
  }
  return false;
}

ScramUser::ScramUser(std::string user, const std::string& password) : user_(std::move(user)) {
  // The SHA-1 secret is the 32-character hex text of the MD5, not its 16 raw bytes.
  std::string digest = Hex(Hash(EVP_md5(), user_ + ":mongo:" + password));
  sha1_ = Derive(ScramMechanism::kSha1, digest, 10000);
  sha256_ = Derive(ScramMechanism::kSha256, password, 15000);
}

// For "n,,n=bob,r=abc" the second comma is at index 2, so the bare message is "n=bob,r=abc". An
// unknown user name is not refused here; it gets an ordinary challenge and fails in Finish.
// started_ is set before parsing, so a malformed message uses up the conversation.
Status ScramConversation::Start(std::string_view client_first, std::string* server_first) {
  if (started_) return Status(kAuthenticationFailed, "SCRAM conversation already started");
  started_ = true;
  // gs2-header: "n," or "y," then an optional "a=authzid", then ",".
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') || client_first[1] != ',')
    return Status(kBadValue, "Incorrect SCRAM client|server first message header");
  size_t second_comma = client_first.find(',', 2);
  if (second_comma == std::string_view::npos) return Status(kBadValue, "Incorrect SCRAM client first message");
  client_first_bare_ = std::string(client_first.substr(second_comma + 1));
  std::string_view name, nonce;
  if (!Attribute(client_first_bare_, 'n', &name) || !Attribute(client_first_bare_, 'r', &nonce) || nonce.empty())
    return Status(kBadValue, "Invalid SCRAM client first message");
  if (!Unescape(name, &client_user_)) return Status(kBadValue, "Invalid SCRAM user name");
  const ScramUser::Secrets& secrets = user_->secrets(mechanism_);
  // The client's nonce stays as the prefix and 24 random bytes follow as 32 base64 characters.
  // Finish wants the whole string back.
  nonce_ = std::string(nonce) + common::Base64Encode(RandomBytes(24));
  server_first_ =
      "r=" + nonce_ + ",s=" + common::Base64Encode(secrets.salt) + ",i=" + std::to_string(secrets.iterations);
  *server_first = server_first_;
  return Status::Ok();
}

Status ScramConversation::Finish(std::string_view client_final, std::string* server_final) {
  if (!started_ || proven_) return Status(kAuthenticationFailed, "No SASL session state found");
  // What precedes ",p=" must be kept byte for byte, because it is part of the text the client
  // signed.
  size_t proof_at = client_final.rfind(",p=");
  if (proof_at == std::string_view::npos) return Failed();
  std::string_view without_proof = client_final.substr(0, proof_at);
  std::string_view proof_b64 = client_final.substr(proof_at + 3);
  std::string_view nonce, channel;
  if (!Attribute(without_proof, 'r', &nonce) || nonce != nonce_) return Failed();
  if (!Attribute(without_proof, 'c', &channel)) return Failed();
  common::Result<std::string> decoded_proof = common::Base64Decode(proof_b64);
  if (!decoded_proof.ok()) return Failed();
  const std::string& proof = *decoded_proof;
  if (client_user_ != user_->user()) return Failed();

  const ScramUser::Secrets& secrets = user_->secrets(mechanism_);
  const EVP_MD* md = Digest(mechanism_);
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  std::string client_signature = Hmac(md, secrets.stored_key, auth_message);
  // The XOR loop below indexes both strings by the proof's size, so the lengths have to agree
  // first.
  if (proof.size() != client_signature.size()) return Failed();
  std::string client_key(proof.size(), '\0');
  for (size_t i = 0; i < proof.size(); ++i) client_key[i] = static_cast<char>(proof[i] ^ client_signature[i]);
  // The proof is the client key XOR the signature, so applying the same signature again gives the
  // key back. Its hash must equal the stored key.
  if (Hash(md, client_key) != secrets.stored_key) return Failed();
  proven_ = true;
  *server_final = "v=" + common::Base64Encode(Hmac(md, secrets.server_key, auth_message));
  return Status::Ok();
}

}  // namespace testbed::mongod
