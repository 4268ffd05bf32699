// The one bridge dispatcher: a bound call (object, method, JSON argument
// array) becomes a JSON result or an error text. Every shell (the desktop
// window, the test server's gateway) goes through it, so argument checks and
// results are the same everywhere.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brimal::shell {

struct BridgeReply {
  enum class Kind {
    Ok,       // `body` is the result as JSON text ("null" when the method returns nothing)
    Failed,   // the method failed; `body` is the error's text
    BadCall,  // unknown object or method, or arguments of the wrong count or type; `body` says which
  };
  Kind kind = Kind::Ok;
  std::string body;
};

// One bound method: takes the JSON argument array (already parsed and checked
// by the method's own wrapper) as text, returns its reply.
using BoundMethod = std::function<BridgeReply(const std::string& argsJson)>;

class Bridge {
 public:
  // Binds `method` of `object`; binding the same pair twice replaces it.
  void bind(const std::string& object, const std::string& method, BoundMethod fn);

  // Runs one call on the calling thread.
  BridgeReply call(const std::string& object, const std::string& method, const std::string& argsJson) const;
  // Runs one call on a thread of its own and hands the reply to `done` there.
  void callAsync(std::string object, std::string method, std::string argsJson,
                 std::function<void(BridgeReply)> done) const;

  // Bound objects and their method names, sorted, for the page's injected
  // script.
  std::map<std::string, std::vector<std::string>> objects() const;

 private:
  std::map<std::string, std::map<std::string, BoundMethod>> methods_;
};

}  // namespace brimal::shell
