#include "sign_service/service_handler.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/file.h"
#include "isoverify/signature_writer.h"
#include "protocol/records.h"
#include "server/sign_handler.h"

namespace tolvex::signservice {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
// The node name in the audit lines of the local service.
constexpr char kNode[] = "tolvex-sign-service";

Answer JsonAnswer(int status, const Json& body, std::string outcome) {
  return Answer{status, std::string(kJsonType), body.dump(), 0,
                std::move(outcome)};
}

// A success answer that carries sign_data.
Answer SignData(const std::string& sign_data, std::string outcome) {
  return JsonAnswer(200,
                    Json{{"code", 0},
                         {"message", ""},
                         {"data", Json{{"sign_data", sign_data}}}},
                    std::move(outcome));
}

// A member of a JSON text that the server's handler accepted: the body of
// an authentic request or the server's own answer.
std::string Member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

Json ParseObject(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_object() ? j : Json::object();
}

// The signature text broken into lines of 64 characters, each ending in
// "\r\n", as some services send it.
std::string BreakLines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) {
    out += text.substr(i, 64);
    out += "\r\n";
  }
  return out;
}

StatusOr<std::string> MakePrivateDir() {
  const char* tmp = getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
      "/tolvex-sign-service.XXXXXX";
  if (mkdtemp(path.data()) == nullptr) {
    return Error("mkdtemp " + path + ": " + SystemReason(errno));
  }
  return path;
}

}  // namespace

StatusOr<std::unique_ptr<ServiceHandler>> ServiceHandler::Create(
    const ServiceConfig& config, Fault fault) {
  server::ServerConfig server_config;
  server_config.node = kNode;
  for (size_t i = 0; i < config.signers.size(); ++i) {
    const SignerEntry& e = config.signers[i];
    server::KeyConfig key;
    key.cert_number = e.cert_number;
    key.chain_file = e.chain_file;
    key.key_file = e.key_file;
    key.where = "config: signers[" + std::to_string(i) + "]";
    server_config.keys.push_back(std::move(key));
  }
  StatusOr<std::shared_ptr<server::Keyring>> ring =
      server::LoadKeyring(server_config);
  if (!ring.ok()) return ring.status();
  // The secrets stand in the service's configuration itself, so the clients
  // are made here rather than read by LoadKeyring from secret files.
  for (const AppEntry& app : config.apps) {
    server::LoadedClient client;
    client.appid = app.appid;
    client.secret = app.secret;
    for (const SignerEntry& e : config.signers) {
      client.certs.insert(e.cert_number);
    }
    (*ring)->clients.emplace(app.appid, std::move(client));
  }

  server::Limits limits = server_config.limits;
  limits.timestamp_window = config.timestamp_window;
  // Each request gets a handler of its own (see Handle): one entry is all
  // its repeat store ever holds.
  limits.replay_cache_entries = 1;

  StatusOr<std::string> dir = MakePrivateDir();
  if (!dir.ok()) return dir.status();
  std::unique_ptr<ServiceHandler> handler(
      new ServiceHandler(*dir, limits, fault));
  StatusOr<std::unique_ptr<server::AuditLog>> audit = server::AuditLog::Open(
      *dir + "/audit.jsonl", server_config.audit_max_bytes);
  if (!audit.ok()) return audit.status();  // the destructor removes dir
  handler->audit_ = std::move(*audit);
  handler->ring_ = *std::move(ring);
  return handler;
}

ServiceHandler::ServiceHandler(std::string dir, server::Limits limits,
                               Fault fault)
    : dir_(std::move(dir)), limits_(limits), fault_(fault) {}

ServiceHandler::~ServiceHandler() {
  audit_.reset();  // its writer thread ends before its file goes
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Answer ServiceHandler::Handle(const Request& in, int64_t now) {
  // Faults of the transport or of a broken front end come before any check.
  switch (fault_) {
    case Fault::kHttp500:
      return JsonAnswer(500, Json{{"code", 500}, {"message", "internal error"}},
                        "fault http500");
    case Fault::kHtml:
      return Answer{502, "text/html; charset=utf-8",
                    "<html><head><title>502 Bad Gateway</title></head>"
                    "<body><h1>502 Bad Gateway</h1></body></html>\n",
                    0, "fault html"};
    case Fault::kEmpty:
      return Answer{200, std::string(kJsonType), "", 0, "fault empty"};
    default:
      break;
  }

  // A handler of its own for each request, so that the same request may
  // come twice and be signed twice: the tool's tests sign one file several
  // times within a second, which tolvex-sign-server answers with the first
  // signature (its own tests show that). Every other check is the
  // server's.
  server::SignHandler handler(kNode, limits_, audit_.get(), &metrics_);
  handler.SetKeyring(ring_);
  server::Incoming incoming{in.appid,
                            in.timestamp,
                            in.signature,
                            in.body,
                            in.peer,
                            "",
                            std::chrono::steady_clock::now()};
  server::Reply reply = handler.Handle(incoming, now);
  if (reply.status != 200) {
    return Answer{reply.status, std::string(kJsonType), reply.body,
                  reply.retry_after,
                  "refused: " + Member(ParseObject(reply.body), "message")};
  }
  return Signed(in, reply.body);
}

Answer ServiceHandler::Signed(const Request& in,
                              const std::string& reply_body) const {
  const Json req = ParseObject(in.body);
  const std::string cert_number = Member(req, "cert_number");
  const std::string chunk_data = Member(req, "chunk_data");
  auto tsa = req.find("tsa_type");
  const int64_t tsa_type =
      tsa != req.end() && tsa->is_number_integer() ? tsa->get<int64_t>() : 0;
  std::string outcome =
      std::string("signed ") +
      (chunk_data.empty() ? "whole file" : "with chunk signer") +
      " cert_number=" + cert_number + " tsa_type=" + std::to_string(tsa_type);
  std::string sign_data = Member(
      ParseObject(reply_body).value("data", Json::object()), "sign_data");

  switch (fault_) {
    case Fault::kAlreadySigned:
      return JsonAnswer(
          200, Json{{"code", 1}, {"message", protocol::alreadySignedMarker}},
          "fault already-signed");
    case Fault::kEmptyJson:
      return JsonAnswer(200, Json::object(), "fault emptyjson");
    case Fault::kNulBytes:
      return SignData(Base64Encode(Bytes(3, 0)), "fault nul-bytes");
    case Fault::kPlainText:
      return SignData(Base64Encode(AsBytes("this is no signature\n")),
                      "fault plain-text");
    case Fault::kOtherDigest: {
      // A genuine signature by the same key, but of another file.
      StatusOr<Bytes> digest = Base64Decode(Member(req, "data"));
      StatusOr<Bytes> chunk = Base64Decode(chunk_data);
      server::LoadedKey* key = ring_->Find(cert_number);
      if (!digest.ok() || digest->empty() || !chunk.ok() || key == nullptr) {
        return JsonAnswer(500,
                          Json{{"code", 500}, {"message", "internal error"}},
                          "fault other-digest: no digests");
      }
      (*digest)[0] ^= 0xff;
      if (!chunk->empty()) (*chunk)[0] ^= 0xff;
      StatusOr<std::string> pem =
          isoverify::BuildSignatureFile(*key->key, key->certs, *digest, *chunk);
      if (!pem.ok()) {
        return JsonAnswer(500,
                          Json{{"code", 500}, {"message", "internal error"}},
                          "fault other-digest: " + pem.status().message());
      }
      return SignData(Base64Encode(AsBytes(*pem)), outcome + ", other digests");
    }
    case Fault::kLineBreaks:
      return SignData(BreakLines(sign_data), outcome + ", line breaks");
    case Fault::kBadBase64: {
      size_t cut = std::min<size_t>(10, sign_data.size());
      return SignData(sign_data.substr(0, cut) + '!' + sign_data.substr(cut),
                      outcome + ", broken base64");
    }
    default:
      return Answer{200, std::string(kJsonType), reply_body, 0,
                    std::move(outcome)};
  }
}

}  // namespace tolvex::signservice
