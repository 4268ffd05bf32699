// What the request bodies being read at once may hold in memory together.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/error.h"

namespace brimal::api {

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The part of the budget one reading holds; given back when it ends.
  class Share {
   public:
    explicit Share(BodyBudget& budget) : budget_(&budget) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { hold(0); }

    // Makes the share `bytes` large. Growing fails, leaving the share as it
    // was, when the budget has not that much left; shrinking always works.
    bool hold(std::uint64_t bytes);

   private:
    BodyBudget* const budget_;
    std::uint64_t held_ = 0;
  };

 private:
  const std::uint64_t total_;
  std::mutex mu_;
  std::uint64_t held_ = 0;
};

// The failure of a body reading that its budget refused
// ("正在读取的请求体过多，请稍后重试"), recognised with Error::is.
const Error& bodyBudgetBusy();

}  // namespace brimal::api
