/*
 * Builds the client for the remote signing service and carries out one signing exchange.
 * NewSignService copies the Config, fills in the default time limit and makes the HttpClient from
 * it. APIPKCS7Sign then stamps and signs the request, assembles the headers, posts the JSON body
 * through that client, decodes the answer and turns a non-zero service code into an error. The
 * client object, and so its base URL, persists across calls on the same signService. The progress
 * lines bracket every exchange, including ones RefuseExchange turns away.
 */
#include "client/sign.h"

#include <ctime>
#include <string>

#include "base/print.h"
#include "client/header_list.h"
#include "client/response_json.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"

namespace tolvex::client {
namespace {

constexpr std::string_view kSignPath = "/api/v1/pkcs7/sign";
// The progress lines before and after the exchange.
constexpr std::string_view kBeforeExchange = "这里吗";
constexpr std::string_view kAfterExchange = "是这里";

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Joins the values of a repeated header into one field, separated by ", ". For example, {"a", "b"}
// becomes "a, b", and an empty list gives "".
std::string Join(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out;
}

}  // namespace

const std::map<std::string, std::string>& sdkHeaders() {
  // A function-local static is built once, with thread-safe initialisation, and then only read,
  // which is what lets any thread call this.
  static const std::map<std::string, std::string> table = {
      {"X-SDK-Version", "1.0.0"}};
  return table;
}

signService NewSignService(const Config* cfg) {
  signService s;
  if (cfg != nullptr) s.cfg = *cfg;
  // The default is applied to the copy, after the copy is made, so the caller's Config keeps its
  // 0.
  if (s.cfg.ReqTimeout == 0) s.cfg.ReqTimeout = kDefaultReqTimeoutMs;
  // The client is made from the copied and defaulted settings, including the callback. Later
  // changes to the caller's Config therefore reach neither the client nor cfg.
  s.c = std::make_unique<HttpClient>(WithoutTrailingSlashes(s.cfg.Host),
                                     s.cfg.Retry, s.cfg.ReqTimeout, s.cfg.Debug,
                                     s.cfg.on_attempt_wait);
  return s;
}

void signService::SetCaFileForTesting(const std::string& path) {
  c->SetCaFileForTesting(path);
}

StatusOr<std::string> signService::APIPKCS7Sign(const std::string& host,
                                                const Header& headers,
                                                protocol::PKCS7Req req) {
  // This replaces the client's base URL for good, not only for this call; an empty host keeps
  // whatever URL is already set.
  if (!host.empty()) c->set_base_url(WithoutTrailingSlashes(host));

  // One clock reading serves the signed parameters and the header.
  std::string timestamp =
      std::to_string(static_cast<long long>(std::time(nullptr)));
  // The signature covers the request, the AppID and this exact timestamp text. The server
  // recomputes it from the headers it receives, so the header must carry the same string.
  std::string signature = protocol::RequestSignature(
      protocol::CanonicalText(req, cfg.AppID, timestamp), cfg.Secret);

  HeaderList list;
  // Caller headers go in first so that the SDK and authentication headers set after them take
  // precedence. A caller's X-Zyv-Signature in any letter case ends up replaced, as do the others.
  for (const auto& [name, values] : headers) list.Set(name, Join(values));
  for (const auto& [name, value] : sdkHeaders()) list.Set(name, value);
  list.Set("X-Zyv-Timestamp", timestamp);
  list.Set("X-Zyv-Appid", cfg.AppID);
  list.Set("X-Zyv-Signature", signature);

  // Both progress lines are printed whether or not the Post succeeds, so a failed exchange
  // produces the same standard output as a successful one.
  PrintLine({kBeforeExchange});
  StatusOr<HttpAnswer> answer =
      c->Post(kSignPath, list, protocol::EncodeRequestJson(req));
  PrintLine({kAfterExchange});
  // Transfer failures are passed on unchanged; by this point retries and their log lines have
  // already happened inside Post.
  if (!answer.ok()) return answer.status();

  // The HTTP status is not consulted: the body of any answer is decoded.
  StatusOr<protocol::PKCS7Resp> resp = DecodeResponseJson(answer->body);
  if (!resp.ok()) return resp.status();
  // A non-zero code is an error whose text is the service's message alone. An empty message
  // therefore gives an empty error text. A code of 0 succeeds even when the message contains the
  // marker.
  if (resp->Code != 0) {
    // The service refuses to sign content it has signed before; its
    // message says so somewhere within.
    const bool signed_before =
        resp->Message.find(protocol::alreadySignedMarker) != std::string::npos;
    return Error(
        signed_before ? StatusCode::kAlreadySigned : StatusCode::kFailed,
        resp->Message);
  }
  // A success without a "data" or "sign_data" member returns the empty string, not an error.
  return std::move(resp->Data.SignData);
}

// Prints the same two lines as APIPKCS7Sign so that callers see identical standard output whether
// an exchange was sent or refused. It does not touch the client or the network.
Status signService::RefuseExchange(Status refusal) const {
  PrintLine({kBeforeExchange});
  PrintLine({kAfterExchange});
  return refusal;
}

}  // namespace tolvex::client
