#ifndef TOLVEX_CLIENT_HEADER_LIST_H_
#define TOLVEX_CLIENT_HEADER_LIST_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tolvex::client {

// "x-sdk-version" as "X-Sdk-Version": upper case at the start and after
// each "-", lower case elsewhere. A name with a byte that cannot stand in a
// header name is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// Request headers in the order they were first set, one value per name;
// names compare without regard to case and are kept in canonical form.
class HeaderList {
 public:
  // Sets name to value, replacing the value of an earlier entry of the same
  // name in place.
  void Set(std::string_view name, std::string value);
  // The value of name, or null when it is not set.
  const std::string* Find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }

  // Fails with "invalid header field name "N"" or "invalid header field
  // value for "N"" when a name is not a token or a value holds a control
  // character other than a tab, which would break the request apart.
  Status Validate() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_HEADER_LIST_H_
