/*
 * Builds Error values as chains of immutable shared nodes. wrap and withCause link a new node to
 * the cause's node. is() compares node addresses along that chain, so identity decides a match and
 * text never does.
 */
#include "base/error.h"

namespace brimal {

namespace {
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::wrap(std::string prefix, const Error& cause) {
  prefix += cause.text();
  return withCause(std::move(prefix), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::text() const { return node_ ? node_->text : emptyText(); }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error, never a real one.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace brimal
